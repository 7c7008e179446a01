/*
 * Maps each tunnel state to the text of its enumerator's name through a single switch, with one
 * fallback text for other values.
 */
#include "tunnel/state.h"

namespace tunnel {

std::string String(State s) {
  switch (s) {
    case State::Initialised:
      return "Initialised";
    case State::DiscoveryInProgress:
      return "DiscoveryInProgress";
    case State::FetchingPAGInfo:
      return "FetchingPAGInfo";
    case State::CheckingPAGReachability:
      return "CheckingPAGReachability";
    case State::AlreadyInEnterpriseNetwork:
      return "AlreadyInEnterpriseNetwork";
    case State::FetchingConnectionProfile:
      return "FetchingConnectionProfile";
    case State::TunnelInterfaceCreationInitiated:
      return "TunnelInterfaceCreationInitiated";
    case State::TunnelSessionCreationInitiated:
      return "TunnelSessionCreationInitiated";
    case State::TunnelHBSessionInitiated:
      return "TunnelHBSessionInitiated";
    case State::TunnelActive:
      return "TunnelActive";
    case State::Failed:
      return "Failed";
  }
  // Reached only by a value that is no enumerator, such as 11 cast to State. The switch has no
  // default, which lets a compiler warn when a new state lacks a case.
  return "unknown state";
}

}  // namespace tunnel
