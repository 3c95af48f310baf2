#include "lib/rpc/server.h"

#include "lib/log/component.h"
#include "lib/rpc/io/serve.h"
#include "lib/rpc/settings.h"

namespace rpc {

Error Server::Serve(net::Listener& listener) {
  {
    // Registration checks the same mark under the same lock, so a service
    // is either filed before serving starts or refused.
    std::lock_guard lock(mu_);
    serve_started_ = true;
  }
  if (CoreLog().Enabled(logging::Severity::kInfo)) {
    CoreLog().Info("Server listening on " + listener.address);
  }
  io::ServeOptions options;
  // The transport's logging, as the environment asks.
  options.connection.debug_level = Settings().http2_debug;
  options.connection.log_transport = Settings().log.verbosity >= 2;
  return NewError(io::Serve(listener, *this, options));
}

}  // namespace rpc
