// A full node in a process of its own for the swarm tests and the swarm benchmark: it
// runs start_swarm_node under the environment it is given and takes commands on
// standard input, one per line; what the node hands over is printed, one line each.
//   store <question>\t<content>            an own answer into the store
//   publish <question>\t<content>          the same, then handed to the node to publish
//   query <request id>\t<question>         a swarm query; answers print as RESPONSE
//   tombstone <content hash>               a retraction of an own answer
//   stop                                   stops the node, then exits
// Output: ID <peer id>, LISTEN <addr>, PEERS <n>, INFERENCE <author> <unix µs> <question>,
// SENT <request id> <unix µs> (the query left the node), RESPONSE <request id> <responder>
// <unix µs> <content>, TOMBSTONE <reporter> <hash>, STOPPED <in time: 1 or 0> <ms>.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "p2p/handle.h"
#include "p2p/signing.h"
#include "pipeline/swarm_node.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/clock.h"

using namespace kelvo;

namespace {

std::int64_t unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::pair<std::string, std::string> split_tab(const std::string& s) {
  const auto tab = s.find('\t');
  if (tab == std::string::npos) return {s, ""};
  return {s.substr(0, tab), s.substr(tab + 1)};
}

std::optional<store::InferenceRecord> store_answer(const store::Store& store, const std::string& question,
                                                  const std::string& content) {
  return store::insert_inference(store, question, content, store::simhash64(question), "OpenAI", "test-model", std::nullopt,
                                 false, false, "");
}

}  // namespace

int main() {
  // This peer's one store, at the path its environment names.
  const store::StoreHandle store = store::Store::at(store::resolve_database_path());
  auto handle = pipeline::start_swarm_node(store);
  auto [line_tx, line_rx] = util::channel<std::string>();
  std::thread([tx = std::move(line_tx)] {
    std::string line;
    while (std::getline(std::cin, line)) tx.send(line);
  }).detach();

  std::map<std::string, p2p::ResponseWaiter> waiting;
  std::set<std::string> reported_sent;
  std::set<std::string> listed;
  std::string id;
  std::size_t peers = static_cast<std::size_t>(-1);
  for (;;) {
    if (auto s = handle.status->read()) {
      if (id.empty() && !s->peer_id.empty()) say("ID " + (id = s->peer_id));
      for (const auto& a : s->listen_addrs)
        if (listed.insert(a).second) say("LISTEN " + a);
      if (s->peers != peers) say("PEERS " + std::to_string(peers = s->peers));
    }
    std::string cmd;
    while (line_rx.try_recv(cmd) == util::RecvStatus::Value) {
      const auto sp = cmd.find(' ');
      const std::string verb = cmd.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : cmd.substr(sp + 1);
      if (verb == "store" || verb == "publish") {
        auto [q, c] = split_tab(rest);
        auto row = store_answer(*store, q, c);
        if (!row) {
          say("STORE FAILED");
          continue;
        }
        say("STORED " + row->content_hash);
        if (verb == "publish") {
          p2p::SwarmInferenceMessage m;
          m.question = row->question;
          m.content = row->content;
          m.provider = row->provider;
          m.model = row->model;
          m.simhash = row->simhash;
          m.timestamp = util::system_clock().now_unix();
          m.content_hash = p2p::inference_content_hash(m);
          handle.publish_inference(std::move(m));
        }
      } else if (verb == "query") {
        auto [rid, q] = split_tab(rest);
        if (auto w = handle.expect_responses(rid)) waiting.emplace(rid, std::move(*w));
        p2p::SwarmQueryRequest r;
        r.request_id = rid;
        r.asker_peer_id = p2p::local_peer_id(handle);
        r.question = q;
        r.simhash = store::simhash64(q);
        r.min_similarity = 90.0f;
        handle.send_query(std::move(r));
      } else if (verb == "stop") {
        const auto t0 = std::chrono::steady_clock::now();
        const bool in_time = handle.stop();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        say("STOPPED " + std::string(in_time ? "1 " : "0 ") + std::to_string(ms));
        return 0;
      } else if (verb == "tombstone") {
        p2p::SwarmTombstoneMessage t;
        t.content_hash = rest;
        t.timestamp = util::system_clock().now_unix();
        t.reason = "retracted by its author";
        handle.tombstone_tx.send(std::move(t));
      }
    }
    // What a front end's ingest does: keep peers' answers, so their authors can retract them.
    while (auto m = handle.inference_rx.try_recv()) {
      store::insert_inference(*store, m->question, m->content, m->simhash, m->provider, m->model, m->content_hash, true,
                              false, m->author);
      say("INFERENCE " + m->author + " " + std::to_string(unix_us()) + " " + m->question);
    }
    while (auto t = handle.tombstone_rx.try_recv()) say("TOMBSTONE " + t->reporter_peer_id + " " + t->content_hash);
    for (auto& [rid, w] : waiting) {
      if (!reported_sent.contains(rid))
        if (auto at = w.sent_at()) {
          const auto ago = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *at);
          say("SENT " + rid + " " + std::to_string(unix_us() - ago.count()));
          reported_sent.insert(rid);
        }
      while (auto r = w.try_recv())
        say("RESPONSE " + rid + " " + r->responder_peer_id + " " + std::to_string(unix_us()) + " " + r->content);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
