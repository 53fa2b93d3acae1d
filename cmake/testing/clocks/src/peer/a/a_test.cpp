// Reads the steady clock directly, once, when namespace-scope variables are initialised.
auto t0 = std::chrono::steady_clock::now();
