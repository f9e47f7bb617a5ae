#include "install/modes.h"

#include "cli/dispatch.h"
#include "install/service.h"

namespace kelvo::install {

void register_install_modes() {
  cli::set_mode_handler("service", [](const std::vector<std::string>& args) {
    return service_command(std::vector<std::string>(args.begin() + 2, args.end()));
  });
}

}  // namespace kelvo::install
