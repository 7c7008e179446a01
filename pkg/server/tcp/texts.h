// The log texts of the loopback servers, in one place. Texts that take the request's label first
// ("%s UI Server ...") are marked as labelled in their server's table.
#pragma once

namespace tcp::text {

inline constexpr const char* kListenError = "TCP Server Listen Error: [%s]";
inline constexpr const char* kAcceptTaskError = "TCP Server Accept Task Error:[%s]";

// One server's texts, each used the same way by the line-serving loop.
struct ServerTexts {
  const char* req;               // (line)
  const char* unmarshal;         // (error, line)
  const char* process;           // [label] (error, line)
  const char* resp;              // [label] (json)
  const char* set_deadline;      // [label] (error)
  const char* write;             // [label] (error)
  const char* read;              // (error)
  const char* too_many_invalid;  // (count)
  const char* peer_gone;         // (line)
  const char* task_error;        // (what)
  const char* suppressed;        // (count of client-caused lines dropped)
  bool labelled;                 // whether the [label] texts take the request's label first
};

inline constexpr ServerTexts kAgent{
    "Agent Server Req:[%s]",
    "Agent Server Request Unmarshal Error:[%s] Req:[%s]",
    "Agent Server Message Process Error:[%s] Req:[%s]",
    "Agent Server Resp:[%s]",
    "Agent Server Set Write Deadline Error:[%s]",
    "Agent Server Response Write Error:[%s]",
    "Agent Server Conn Read Error:[%s]",
    "Agent Server Conn Closed After [%d] Invalid Requests",
    "Agent Server Peer Gone, Request Dropped Req:[%s]",
    "Agent Server Conn Task Error:[%s]",
    "Agent Server Log Lines Suppressed:[%d]",
    false,
};

inline constexpr ServerTexts kUI{
    "UI Server Req:[%s]",
    "UI Server Request Unmarshal Error:[%s] Req:[%s]",
    "%s UI Server Message Process Error:[%s] Req:[%s]",
    "%s UI Server Resp:[%s]",
    "%s UI Server Set Write Deadline Error:[%s]",
    "%s UI Server Response Write Error:[%s]",
    "UI Server Conn Read Error:[%s]",
    "UI Server Conn Closed After [%d] Invalid Requests",
    "UI Server Peer Gone, Request Dropped Req:[%s]",
    "UI Server Conn Task Error:[%s]",
    "UI Server Log Lines Suppressed:[%d]",
    true,
};

inline constexpr const char* kUIConnLimit =
    "UI Server Connection Limit Reached:[%d] New Connections Refused";
inline constexpr const char* kUITaskStartError = "UI Server Conn Task Start Error:[%s]";

}  // namespace tcp::text
