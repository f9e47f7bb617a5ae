#include "cli/commands.h"

#include <cstdio>
#include <string>

#include "cli/dispatch.h"
#include "cli/ipc.h"
#include "cli/seed.h"
#include "pipeline/query.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/records.h"
#include "store/store.h"
#include "util/json.h"
#include "util/text.h"

namespace kelvo::cli {

namespace {

void print_error(std::string_view text) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
}

// The --json object: keys in byte order, two-blank indentation, ": " separators.
std::string answer_json(const pipeline::QueryAnswer& a) {
  auto member = [](std::string& out, std::string_view key) {
    out += "  ";
    util::json_append_string(out, key);
    out += ": ";
  };
  std::string out = "{\n";
  member(out, "content");
  util::json_append_string(out, a.content);
  out += ",\n";
  member(out, "question");
  util::json_append_string(out, a.question);
  out += ",\n";
  member(out, "similarity");
  util::json_append_f64(out, a.similarity);
  out += ",\n";
  member(out, "source");
  util::json_append_string(out, a.source);
  out += "\n}";
  return out;
}

}  // namespace

int ask_command(const std::vector<std::string>& args) {
  bool json = false, accept = false;
  std::string question;
  bool first = true;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--accept-terms") {
      accept = true;
    } else {
      if (!first) question.push_back(' ');
      question += a;
      first = false;
    }
  }
  // The one store of this command; a store that cannot be opened is said so, never
  // taken for terms not accepted.
  const store::StoreHandle store = store::Store::at(store::resolve_database_path());
  const auto session = store->session();  // the terms check and an in-process question share one open
  auto accepted = session.terms_accepted();
  if (accepted && accept && !*accepted) {
    if (auto ok = store->meta_set("terms_accepted", "true"); !ok) accepted = std::unexpected(ok.error());
    else accepted = true;
  }
  question = std::string(util::trim_white_space(question));
  if (question.empty()) {
    std::fputs("Usage: kelvo ask <query> [--json] [--accept-terms]\n", stderr);
    return 1;
  }
  if (!accepted) {
    std::fprintf(stderr, "%s\n", accepted.error().message.c_str());
    return 1;
  }
  if (!*accepted) {
    std::fputs("Error: Kelvo Terms of Service have not been accepted yet.\n", stderr);
    std::fputs(
        "Please launch `kelvo` once in your terminal to review and accept the Terms of Service, or run `kelvo ask "
        "--accept-terms <query>`.\n",
        stderr);
    return 1;
  }

  util::Result<pipeline::QueryAnswer> answer = util::fail("");
  // Every text from the daemon is sanitised before it reaches the terminal.
  const auto clean = [](std::string_view text) { return store::sanitize_terminal_text(text); };
  if (question.size() > pipeline::MAX_QUESTION_BYTES) {
    // Over the road's size limit: refused here in the road's own words, never sent;
    // the daemon would refuse it the same way.
    answer = pipeline::run_query(question, nullptr, store, nullptr, &session);
  } else if (auto reply = ipc_request(IpcAsk{question})) {
    if (auto* a = std::get_if<IpcAnswer>(&*reply)) {
      answer = pipeline::QueryAnswer{clean(a->question), clean(a->content), clean(a->source) + " (via daemon IPC)",
                                     a->similarity, a->is_swarm, clean(a->store_error)};
      // The daemon could not store it: the same line as when the write fails here.
      if (!a->store_error.empty()) std::fputs(store::insert_failure_line(answer->store_error).c_str(), stderr);
    } else if (auto* e = std::get_if<IpcError>(&*reply)) {
      answer = util::fail(clean(e->message));
    } else {
      answer = util::fail("Unexpected daemon response");
    }
  } else {
    // No daemon, or none that answers: a silent or broken one, an unreadable reply
    // (the wait for a live one is bounded by IPC_ASK_TIMEOUT).
    answer = pipeline::run_query(question, nullptr, store, nullptr, &session);
  }
  if (!answer) {
    print_error(answer.error());
    return 1;
  }
  if (json) {
    print_line(answer_json(*answer));
  } else {
    print_line("# " + answer->question + "\n");
    print_line(answer->content + "\n");
    print_line("---");
    print_line("Source: " + answer->source + " | Hit Rate: " + util::two_decimals(answer->similarity) + "%");
  }
  return 0;
}

void status_command() {
  print_line("Checking Kelvo service status...\n");
  auto reply = ipc_request(IpcStatusRequest{});
  if (reply) {
    if (auto* s = std::get_if<IpcStatus>(&*reply)) {
      print_line("Status:          RUNNING");
      print_line("P2P Swarm Peers: " + std::to_string(s->peers) + " online");
      print_line("Memory Records:  " + std::to_string(s->records) + " cached");
      print_line("Reserved Space:  " + std::to_string(s->reserved_gb) + " GB");
      if (!s->store_error.empty()) {
        print_line("Store:           UNAVAILABLE (" + store::sanitize_terminal_text(s->store_error) + ")");
        print_line("\nThe daemon is running but cannot open its store; peers' records wait until it can.");
        return;
      }
      print_line("\nService is healthy and responding to queries.");
      return;
    }
  }
  print_line("Status:          STOPPED (Daemon is not responding to IPC)");
  print_line("\nTo start the service, run: kelvo service start");
  print_line("To run in foreground, run: kelvo daemon");
}

void seed_command() { seed_database(*store::Store::at(store::resolve_database_path())); }

}  // namespace kelvo::cli
