// Test helpers for the protocols: identities, the two halves of an enrolment, both sides run at
// once, and taps that rewrite a message in flight (signing it again with the sender's key, so only
// the intended fault shows).
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/random.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/environment.h"
#include "pairing/savedconnection/grant.h"
#include "pairing/savedconnection/messages.h"
#include "pairing/savedconnection/testing/memory_channel.h"

namespace cadrem::savedconnection::testing {

// The real clocks and entropy, or another wall clock in their place.
inline Environment real_env() { return {system_clock(), real_steady_clock(), system_entropy()}; }
inline Environment env_at(const Clock& wall) {
  return {wall, real_steady_clock(), system_entropy()};
}
inline Environment env_with(const Clock& wall, EntropySource& random) {
  return {wall, real_steady_clock(), random};
}

inline SecretBytes new_identity() { return crypto::ed25519_generate().private_key; }
inline Bytes public_of(const SecretBytes& identity) {
  return Bytes(identity.view().begin() + 32, identity.view().end());
}

// The two halves of one enrolment, as the store hands them out.
struct Halves {
  SecretBytes provider_key = new_identity();
  SecretBytes joiner_key = new_identity();
  Grant provider, joiner;

  Halves() {
    SecretBytes secret = random_secret(32);
    for (Grant* g : {&provider, &joiner}) {
      g->id = "00112233445566778899aabbccddeeff";
      g->feature = "screen";
      g->endpoint = "e";
      g->secret = secret.clone();
      g->created_at = 1'700'000'000;
    }
    provider.action = "provide";
    provider.peer_public_key = SecretBytes(public_of(joiner_key));
    joiner.action = "join";
    joiner.peer_public_key = SecretBytes(public_of(provider_key));
  }
};

// Runs both functions at once. When one fails, both directions are closed so that the other
// ends too instead of waiting for its context.
template <typename A, typename B>
auto run_both(MemoryEnd& a_end, MemoryEnd& b_end, A a, B b) {
  auto close_all = [&] {
    a_end.in().close();
    b_end.in().close();
  };
  auto fa = std::async(std::launch::async, [&] {
    auto r = a();
    if (!r) close_all();
    return r;
  });
  auto fb = std::async(std::launch::async, [&] {
    auto r = b();
    if (!r) close_all();
    return r;
  });
  return std::pair{fa.get(), fb.get()};
}

// Keys of a JSON object, in order.
inline std::vector<std::string> keys_of(ByteView text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (v)
    for (const auto& [k, _] : v->members) out.push_back(k);
  return out;
}

// Rewrites the n-th message (0-based) this end sends: decode, change, sign again with `key`
// through `resign` when given, encode.
template <typename M>
MemoryEnd::Tap rewrite(size_t n, std::function<void(M&)> change,
                       std::function<void(M&)> resign = nullptr) {
  auto count = std::make_shared<size_t>(0);
  return [=](Bytes m) -> std::optional<Bytes> {
    if ((*count)++ != n) return m;
    M msg;
    if (!decode(m, msg)) return m;
    change(msg);
    if (resign) resign(msg);
    auto text = encode(msg);
    return Bytes(text.view().begin(), text.view().end());
  };
}

}  // namespace cadrem::savedconnection::testing
