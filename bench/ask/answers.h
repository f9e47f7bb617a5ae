/*
 * Builds random questions and Markdown answers from fixed word lists, for benchmarks that need
 * many rows shaped like real ones. Every choice goes through pick with the caller's mt19937_64, so
 * the same seed and the same order of calls give the same text. make_question fills one of four
 * printf templates, and make_content grows a lead paragraph and numbered steps until it reaches a
 * byte target.
 */
#pragma once
// Questions and answers shaped like real ones, for the benchmarks that fill a store.
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::bench {

inline const std::vector<std::string_view> VERBS = {
    "configure", "debug", "profile", "cache", "deploy", "migrate", "secure", "test", "benchmark", "rotate",
    "partition", "index", "stream", "serialize", "validate", "retry", "throttle", "shard", "mirror", "compress",
    "monitor", "package", "sign", "vendor", "lint", "trace", "restore", "replicate", "schedule", "upgrade"};
inline const std::vector<std::string_view> THINGS = {
    "connection pools", "environment variables", "log files", "container images", "TLS certificates",
    "database indexes", "feature flags", "cron jobs", "HTTP headers", "memory arenas", "worker threads",
    "message queues", "git submodules", "build caches", "unit tests", "API tokens", "JSON payloads",
    "socket timeouts", "file descriptors", "DNS records", "kernel modules", "SSH keys", "service accounts",
    "replica sets", "materialized views", "websocket sessions", "protobuf schemas", "static assets",
    "lock files", "shared libraries", "systemd units", "browser cookies", "rate limiters", "backup snapshots",
    "cgroup limits", "compiler flags", "linker scripts", "page caches", "read replicas", "audit trails"};
inline const std::vector<std::string_view> TOOLS = {
    "PostgreSQL", "Redis", "Kubernetes", "Docker", "nginx", "systemd", "Rust", "Go", "Python", "Node.js",
    "CMake", "Bazel", "Terraform", "Ansible", "Kafka", "SQLite", "GitHub Actions", "gRPC", "Linux", "React",
    "Django", "Spring Boot", "Elasticsearch", "Prometheus", "Grafana", "MySQL", "RabbitMQ", "C++", "Java",
    "TypeScript"};
inline const std::vector<std::string_view> WHEN = {
    "under heavy load", "in production", "on a fresh machine", "behind a proxy", "after an upgrade",
    "inside CI", "across regions", "with little memory", "for many tenants", "without downtime",
    "on ARM servers", "at startup", "during a failover", "with strict SLAs", "on a laptop", "in containers",
    "over slow links", "with large files", "in a monorepo", "for audits"};
inline const std::vector<std::string_view> TEMPLATES = {
    "How do I %s %s in %s %s?", "What is the best way to %s %s with %s %s?", "Why does %s fail when I %s %s %s?",
    "When should I %s %s in %s %s?"};

template <class V>
std::string_view pick(std::mt19937_64& rng, const V& v) {
  // Each call advances the generator once, which is why the order of calls decides the text a seed
  // yields.
  return v[rng() % v.size()];
}

inline std::string make_question(std::mt19937_64& rng) {
  // Copied into std::string because snprintf needs NUL-terminated arguments, which a string_view
  // does not promise. These four picks always come before the template pick.
  const std::string verb(pick(rng, VERBS)), thing(pick(rng, THINGS)), tool(pick(rng, TOOLS)), when(pick(rng, WHEN));
  const std::string_view t = pick(rng, TEMPLATES);
  char buf[256];
  // The Why template names the tool first, so its arguments are reordered: it yields "Why does
  // <tool> fail when I <verb> <thing> <when>?", and the others yield "<verb> <thing> <tool>
  // <when>".
  if (t.starts_with("Why"))
    std::snprintf(buf, sizeof buf, t.data(), tool.c_str(), verb.c_str(), thing.c_str(), when.c_str());
  else
    std::snprintf(buf, sizeof buf, t.data(), verb.c_str(), thing.c_str(), tool.c_str(), when.c_str());
  return buf;
}

// Markdown like a provider's answer: a lead paragraph, bold labels, bullets, and now
// and then a fenced command block.
inline std::string make_content(std::mt19937_64& rng, std::size_t bytes) {
  std::string out = "**Short answer:** " + std::string(pick(rng, VERBS)) + " the " + std::string(pick(rng, THINGS)) +
                    " in " + std::string(pick(rng, TOOLS)) + " first, then measure again.\n\n";
  int section = 0;
  // Each pass adds a whole section, so out usually overshoots bytes before the resize below.
  while (out.size() < bytes) {
    out += "**Step " + std::to_string(++section) + ":** when you " + std::string(pick(rng, VERBS)) + " " +
           std::string(pick(rng, THINGS)) + " " + std::string(pick(rng, WHEN)) +
           ", keep the change small and check the result before the next one.\n";
    for (int i = 0; i < 3; ++i)
      out += "- " + std::string(pick(rng, TOOLS)) + " lets you " + std::string(pick(rng, VERBS)) + " " +
             std::string(pick(rng, THINGS)) + "; read its documentation for the defaults.\n";
    // When rng() is divisible by 4, which is about one section in four, a fenced command line is
    // added.
    if (rng() % 4 == 0)
      out += "\n```bash\n" + std::string(pick(rng, VERBS)) + " --dry-run ./" + std::to_string(rng() % 1000) +
             ".conf\n```\n";
    out += "\n";
  }
  // Cuts to exactly bytes, possibly mid-word. If bytes is below the lead paragraph's length, the
  // lead itself is cut.
  out.resize(bytes);
  // The period makes the result bytes + 1 long, so bytes = 4000 gives 4001.
  out += ".";
  return out;
}

}  // namespace kelvo::bench
