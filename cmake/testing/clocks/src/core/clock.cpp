// Reads the steady clock directly and returns its std::chrono time point.
auto now() { return std::chrono::steady_clock::now(); }
