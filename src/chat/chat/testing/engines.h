// Test helpers: a dial hook that pairs the two callers of one secret in memory (over carriers
// with the payload channel's limits), engines with short timings, and a peer the test plays by
// hand over the wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chat/chat/engine.h"
#include "chat/chat/frame_conn.h"
#include "chat/chat/testing/store_fixture.h"
#include "chat/chat/tls.h"
#include "core/encoding.h"
#include "core/testing.h"
#include "peer/payload/mem_transport.h"

namespace cadrem::chat::testing {

class LoopbackDial {
 public:
  // The first caller of a secret waits for the second (or for its context to end).
  Dial dial() {
    return [this](const Context& ctx, ByteView secret, bool creator) -> Result<Stream> {
      calls_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        secrets_[hex_encode(secret)] += 1;
        if (on_dial_) on_dial_(creator);
      }
      std::shared_ptr<Slot> slot;
      bool first = false;
      {
        std::lock_guard lock(mu_);
        auto& s = slots_[hex_encode(secret)];
        if (!s || s->taken) {
          s = std::make_shared<Slot>();
          s->pair = payload::testing::mem_channel_pair();
          first = true;
        }
        slot = s;
        if (!first) slot->taken = true;
      }
      if (first) {
        auto which = wait_any({&slot->joined, &ctx});
        if (!which || *which != 0) {
          std::lock_guard lock(mu_);
          auto it = slots_.find(hex_encode(secret));
          if (it != slots_.end() && it->second == slot && !slot->taken) slots_.erase(it);
          return std::unexpected(ctx.err().value_or(Error("DIAL_FAILED")));
        }
      } else {
        slot->joined.set();
      }
      auto end = first ? slot->pair.first : slot->pair.second;
      return Stream(std::make_shared<FrameConn>(
          ctx, end, [end] { (void)end->close(); }, real_steady_clock()));
    };
  }
  int calls() const { return calls_.load(); }
  size_t distinct_secrets() {
    std::lock_guard lock(mu_);
    return secrets_.size();
  }
  void on_dial(std::function<void(bool)> f) {
    std::lock_guard lock(mu_);
    on_dial_ = std::move(f);
  }

 private:
  struct Slot {
    cadrem::testing::MemoryCarrier::Pair pair;
    Event joined;
    bool taken = false;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::map<std::string, int> secrets_;
  std::function<void(bool)> on_dial_;
  std::atomic<int> calls_{0};
};

inline EngineOptions fast_options() {
  EngineOptions o(system_clock(), real_steady_clock());
  o.schedule_period = std::chrono::milliseconds(100);
  o.first_retry = std::chrono::milliseconds(50);
  o.max_retry = std::chrono::milliseconds(400);
  o.pass_interval = std::chrono::milliseconds(50);
  o.invite_retry = std::chrono::milliseconds(100);
  o.inviter_linger = std::chrono::milliseconds(500);
  o.joiner_ready_timeout = std::chrono::seconds(2);
  o.words_poll = std::chrono::milliseconds(20);
  return o;
}

using test_support::eventually;

// The far end of a connection that the test plays by hand: dialled through the loopback hook
// and secured, with a wire over it.
struct ScriptedPeer {
  Identity identity;
  Stream raw;
  Stream tls;
  Member engine_member;  // what TLS proved of the other side
  std::unique_ptr<Wire> wire;

  static std::unique_ptr<ScriptedPeer> connect(const Context& ctx, LoopbackDial& hook, Identity id,
                                               ByteView secret, bool creator,
                                               std::string_view expected = "") {
    auto p = std::make_unique<ScriptedPeer>();
    p->identity = std::move(id);
    auto raw = hook.dial()(ctx, secret, creator);
    if (!raw) {
      ADD_FAILURE() << raw.error().text();
      return nullptr;
    }
    p->raw = *raw;
    auto s = secure(ctx, p->raw, p->identity, creator, expected, system_clock());
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return nullptr;
    }
    p->tls = s->conn;
    p->engine_member = s->peer;
    p->wire = std::make_unique<Wire>(p->tls);
    return p;
  }
  ~ScriptedPeer() {
    if (tls) tls->close();
    if (raw) raw->close();
  }
  Status send(Packet p) { return wire->send(p); }
  Result<Packet> read() { return wire->read(); }
  // The next packet of the kind, skipping others; a failure on the way is returned.
  Result<Packet> read_kind(std::string_view kind) {
    for (;;) {
      CADREM_ASSIGN(Packet p, wire->read());
      if (p.type == kind) return p;
    }
  }
};

// A store of its own in a folder of the test's home, and an engine over it.
struct Device {
  std::unique_ptr<Store> store;
  std::unique_ptr<Engine> engine;

  static Device make(const std::string& dir, std::string name, Dial dial,
                     EngineOptions options = fast_options(), std::unique_ptr<Lan> lan = nullptr) {
    Device d;
    auto s = Store::open(dir, name);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    d.store = std::move(*s);
    d.engine = Engine::create(Context::background(), *d.store, std::move(dial), std::move(lan),
                              std::nullopt, options);
    return d;
  }
  Device() = default;
  Device(Device&&) = default;
  Device& operator=(Device&&) = default;
  ~Device() {
    if (engine) engine->close();
    engine.reset();
  }
  std::string id() const { return store->self().id; }
};

}  // namespace cadrem::chat::testing
