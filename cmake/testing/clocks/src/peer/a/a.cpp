void f(const SteadyClock& clock, const SteadyClock* clock_, const Context& ctx) {
  auto t = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1ms);
  (void)clock.sleep_for(ctx, 1ms);
  (void)clock_->sleep_until(ctx, t);
  auto w = std::chrono::system_clock::now();  // real clock: stamps the log
  auto v = std::chrono::system_clock::now();  // real clock:
  // steady_clock::now is not read here; sleep_for(1ms) neither.
  sleep_until(t);
  auto u = std::chrono::steady_clock::now();
}
using Clock = std::chrono::steady_clock;
