// specsearch's run: options, the spectrum, the search (and its confirmation by fits), the
// report and the records. Returns the exit status: 0 success, 1 finished with warnings,
// 2 failure (one line on standard error beginning "specsearch: ").
#pragma once

#include <string>
#include <vector>

namespace specsearch {

int run(const std::vector<std::string>& args);

}  // namespace specsearch
