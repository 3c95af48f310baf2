#include "lib/rpc/server.h"

#include "lib/log/component.h"
#include "lib/rpc/io/serve.h"

namespace rpc {

namespace {
const logging::Component kCoreLog("core");
}  // namespace

Error Server::Serve(net::Listener& listener) {
  {
    // Registration checks the same mark under the same lock, so a service
    // is either filed before serving starts or refused.
    std::lock_guard lock(mu_);
    serve_started_ = true;
  }
  if (logging::Component::Enabled(logging::Severity::kInfo)) {
    kCoreLog.Info("Server listening on " + listener.address);
  }
  const io::ServeOptions options;
  return NewError(io::Serve(listener, *this, options));
}

}  // namespace rpc
