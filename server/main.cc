// The Greeter server program: reads the port option, listens on all local
// addresses, registers the Greeter implementation with an RPC server and
// serves until accepting fails for good.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "gen/helloworld_grpc.pb.h"
#include "lib/flag/flag.h"
#include "lib/log/logger.h"
#include "lib/net/net.h"
#include "lib/rpc/io/allocator.h"
#include "lib/rpc/server.h"
#include "server/greeter.h"

namespace {

// Ends the whole process at once with status 2 through the system call
// itself: nothing of the process runs on the way out, not even a runtime's
// exit hooks, which need not be safe inside a signal handler.
void ExitWithTwo(int) { ::syscall(SYS_exit_group, 2); }

// Interrupt, hang-up and termination keep whatever disposition the process
// was started with (their default action ends the process; an inherited
// "ignore" stays). Quit and abort end the process with exit status 2.
// SIGPIPE goes back to its default so that a write to a standard error whose
// reader has gone ends the process; socket writes use MSG_NOSIGNAL, so a
// peer that went away is only a write error.
void SetUpSignals() {
  ::signal(SIGPIPE, SIG_DFL);
  struct sigaction action {};
  action.sa_handler = ExitWithTwo;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGQUIT, &action, nullptr);
  ::sigaction(SIGABRT, &action, nullptr);
}

// This process does nothing but serve, so the allocator is set for serving.
// Request and reply buffers of up to a few MiB are taken and dropped on every
// large call. Left to the allocator's defaults they are mapped and unmapped
// each time, and every call pays for fresh zeroed pages; kept in the heap
// (below the mmap threshold, with a trim threshold that does not hand the
// arena's top back after every call) they are reused. The freed memory still
// goes back to the system: the event loops give it back when a connection
// that held much closes, and when a loop has been idle for a moment.
constexpr rpc::io::AllocatorSettings kServingAllocator = {
    .mmap_threshold = 32 << 20,
    .trim_threshold = 64 << 20,
    .top_pad = 128 << 10,  // the allocator's usual value
};

}  // namespace

int main(int argc, char** argv) {
  SetUpSignals();
  rpc::io::UseAllocatorSettings(kServingAllocator);

  std::string* port = flag::String("port", "50051", "Port to listen on");
  flag::Parse(argc, argv);

  // The address is the port text as given; it is what the start-up line shows.
  const std::string address = ":" + *port;
  net::ListenResult lis = net::Listen("tcp", address);
  if (!lis.ok()) logging::Fatal("failed to listen: " + lis.error);

  std::unique_ptr<rpc::Server> grpcServer = rpc::NewServer();
  // The RPC server keeps a reference to the implementation for the rest of
  // the process's life.
  static server srv;
  helloworld::RegisterGreeterServer(*grpcServer, &srv);

  logging::PrintWith([&address](std::string& line) {
    line += "gRPC server listening on ";
    line += address;
    line += '\n';
  });

  if (const rpc::Error err = grpcServer->Serve(lis.listener)) {
    logging::Fatal("failed to serve: " + std::string(err.Text()));
  }
  return 0;
}
