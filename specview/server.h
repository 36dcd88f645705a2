// The whole run of specview: options, the store check, the HTTP server and its routes.
// Returns the exit status.
#pragma once

namespace specview {

int run(int argc, char** argv);

}  // namespace specview
