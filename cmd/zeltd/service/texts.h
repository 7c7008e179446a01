// Every text the service shell writes to its logs, standard output and standard error, kept in one
// place so that the texts that users and tools match stay exactly as they are.
#pragma once

#include <string_view>

namespace service::text {

// The name under which the agent runs as a system service.
inline constexpr std::string_view kServiceName = "OrvantaAgentSvc";

// Standard output.
inline constexpr std::string_view kConsoleMode =
    "Starting as windows process (not windows service).\n";
inline constexpr std::string_view kUnableToDetermineService =
    "Unable to determine windows service.\n";
// This text and the two after it carry their own newline and have one %s for the error's text.
inline constexpr std::string_view kConfigGetError = "config get Error:[%s]\n";
inline constexpr std::string_view kCreateDirsError = "Create Dirs Error:[%s]\n";
inline constexpr std::string_view kSetupLoggingError = "Setup logging Error:[%s]\n";

// Standard error (the standard-error file once logging is set up).
inline constexpr std::string_view kStderrBanner = "\n\n%s\n";

// Log lines.
inline constexpr std::string_view kDispatcherError = "OrvantaAgentSvc Run Error:[%s]";
// Takes three strings: what is starting, the local time, and a last one that is shown without a
// label.
inline constexpr std::string_view kBanner = "Starting %s. Local Time:[%s] %s";
// The six strings must follow the order of the labels: all are %s, so swapped arguments would
// still format but land under the wrong label. The trailing space is part of the text.
inline constexpr std::string_view kBuildLine =
    "Product:[%s] DisplayVersion:[%s] Version:[%s] OS:[%s] Commit:[%s] BuildTime:[%s] ";
inline constexpr std::string_view kUserAgent = "User Agent:[%s] Serial:[%s]";
inline constexpr std::string_view kNewServiceError = "New Service Error:[%s]";
inline constexpr std::string_view kServiceRunError = "Service Run Error:[%s]";
inline constexpr std::string_view kServiceStopError = "Service Stop Error:[%s]";
// The PID is a number (%d) after a string; "zeltd" and 412 give "zeltd started. PID:[412]".
inline constexpr std::string_view kStarted = "%s started. PID:[%d]";
inline constexpr std::string_view kAgentServerStopped = "Agent Server Stopped.";
inline constexpr std::string_view kUIServerStopped = "UI Server Stopped.";
// Number first, then name: 15 with the name SignalName gives it reads "Stop Signal Received:[15:
// terminated].".
inline constexpr std::string_view kStopSignalReceived = "Stop Signal Received:[%d: %s].";
// Takes a name, the signal's number and the signal's name, in that order. The line breaks and
// spaces at the end belong to the text.
inline constexpr std::string_view kSignalShutdown =
    " ----------- %s shutdown on receiving Signal:[%d: %s] ----------- \n \n ";
inline constexpr std::string_view kServiceStopReceived = "Windows Service Stop Received ";
inline constexpr std::string_view kLeftoverRouteRemoved = "Removed Route Of An Earlier Run:[%s]";
inline constexpr std::string_view kLeftoverRoutesError =
    "Remove Routes Of An Earlier Run Error:[%s]";
// Separate from the removal error above: here the routes are left in place on purpose, since
// another agent holds the namespace.
inline constexpr std::string_view kLeftoverRoutesKept =
    "Routes Of The Agent Kept: Another Agent Holds This Network Namespace:[%s]";
inline constexpr std::string_view kLeftoverResolvConfRestored =
    "Restored Resolver Settings Of An Earlier Run:[%s]";
inline constexpr std::string_view kLeftoverResolvConfError =
    "Restore Resolver Settings Of An Earlier Run Error:[%s]";
// Same frame as kSignalShutdown but with a single argument, as a service stop has no signal number
// or name to show.
inline constexpr std::string_view kServiceShutdown =
    " ----------- %s shutdown on receiving Windows Service Stop ----------- \n \n ";

// Error contexts.
inline constexpr std::string_view kNewMachineInfo = "new machine info: %w";
// In these contexts %w stands for the underlying error, which rt::Errorf takes as an argument
// after the text.
inline constexpr std::string_view kNewAgentManager = "new agent manager: %w";
inline constexpr std::string_view kNewStoreHandler = "new store handler: %w";
inline constexpr std::string_view kNewAgentCtlClient = "new agent-ctl client: %w";
// Sits inside kNewAgentCtlClient when the HTTP client cannot be built, so the message reads "new
// agent-ctl client: new agent-ctl http client: " and then the cause.
inline constexpr std::string_view kNewAgentCtlHttpClient = "new agent-ctl http client: %w";
inline constexpr std::string_view kUpdateMTLSCerts = "agent ctl update mtls certs: %w";
inline constexpr std::string_view kNewTunnelLogger = "new tunnel logger: %w";
// Two arguments in a fixed order, the directory and then the error; the datastore and pid file
// texts below follow the same order.
inline constexpr std::string_view kLogDirCreate = "log dir:[%s] create error:[%w]";
inline constexpr std::string_view kDataStoreDirCreate = "datastore dir:[%s] create error:[%w]";
inline constexpr std::string_view kPidDirCreate = "pid file dir:[%s] create error:[%w]";
inline constexpr std::string_view kAgentManagerRun = "agent manager run: %w";
inline constexpr std::string_view kAgentServerRun = "agent server run: %w";
inline constexpr std::string_view kUIServerRun = "ui server run: %w";
inline constexpr std::string_view kStorePid = "store pid: %w";
inline constexpr std::string_view kPidFileWrite = "pid file write: %w";
inline constexpr std::string_view kPidFileRemove = "pid file remove: %w";
inline constexpr std::string_view kStopAgentServer = "stop agent server: %w";
inline constexpr std::string_view kStopUIServer = "stop ui server: %w";
inline constexpr std::string_view kStopAgentManager = "stop agent manager: %w";
inline constexpr std::string_view kRemovePid = "remove pid: %w";

// Names of the stop signals, as the log shows them.
inline constexpr std::string_view kSigInterrupt = "interrupt";
// SignalName returns this for SIGQUIT; a number outside the three stop signals gets no constant
// here but a text built from the number.
inline constexpr std::string_view kSigQuit = "quit";
inline constexpr std::string_view kSigTerminated = "terminated";

}  // namespace service::text
