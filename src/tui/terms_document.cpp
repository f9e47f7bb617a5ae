// The built-in terms document, Markdown, shown by the terms gate and the settings.
#include "tui/terms_document.h"

namespace kelvo::tui {

// The raw string literal has its own delimiter, so the quotes, dashes and Markdown marks in the
// text need no escapes. A string_view over it stays valid for the whole run because the literal
// has static storage. Lines that end in two spaces are Markdown hard breaks, which keep the header
// fields on separate rows. The version named in the text is written here by hand and is not read
// from TERMS_VERSION, which the viewer's title shows and terms_accepted compares, so a new version
// means editing both. The text ends with a line feed before the closing delimiter.
const std::string_view TERMS_DOCUMENT = R"TERMS(# Kelvo Terms of Service & Legal Framework

**Document Version:** 2.0.0  
**Effective Date:** 20 January 2026  
**License:** Open-source software, offered under the licence shipped with its source code  

---

> **IMPORTANT NOTICE:** Kelvo is a serverless peer-to-peer collective AI memory network. By accepting, your client takes part as an autonomous node: it keeps a local cache of answers, exchanges signed answer records with other Kelvo nodes, and calls your own cloud AI provider with your own key when neither has an answer. No company operates a central server for it.

---

### Section 1 — Scope and Acceptance

These terms govern your use of the Kelvo program and of the swarm it joins. Pressing Enter or Y on this screen records your acceptance of version 2.0.0 in your local database. Until you accept, the terminal interface does not connect to the swarm. If you decline, the program ends and nothing is stored. You can read this agreement again at any time from the settings screen. The command-line, daemon and MCP front ends ask for the same acceptance with their --accept-terms flag. If you do not agree with every section, do not use the program.

### Section 2 — Definitions

"Node" is one running copy of Kelvo. "Swarm" is the set of nodes that reach each other over the libp2p protocols. "Answer record" is a question with its answer, provider, model, fingerprint and content hash. "Provider" is the cloud AI service whose API key you configure. "Publisher" is the node that signed a record. "Tombstone" is a local, permanent mark that a content hash must never be stored again. "Hit rate" is how similar a cached answer's fingerprint must be to your question before it is shown.

### Section 3 — Nature of the Service

Kelvo answers a question in three layers: first from the answers stored on your machine (L1), then by asking the swarm for a signed answer (L2), and only then from your provider (L3). A provider answer is stored in your cache and, when it is complete and passes the safety screen, shared with the swarm so that other nodes need not pay for the same question again. Answers come from AI models and from other people's nodes. They may be wrong, outdated or incomplete. Kelvo is a tool, not an advisor. Do not use its answers as the only basis for medical, legal, financial or safety decisions, and review any code or command before you run it.

### Section 4 — Licensing & Operational Framework

The software is open source. You may run, study and change it under the licence that comes with its source code. Names and marks of the AI providers belong to their owners; Kelvo is not affiliated with any of them. Running a node costs you disk space, network traffic and, when L3 is used, the fees your provider charges to your account. The storage quota in the settings limits the space the cache takes. When the cache outgrows it, the least relevant or the oldest answers are removed first, depending on the sharding mode you choose.

### Section 5 — User & Node Operator Obligations

You are responsible for the questions you ask and for the node you run. Keep your provider keys secret, respect your provider's own terms, and do not ask questions that contain personal data of others, credentials or confidential material. Kelvo screens questions for well-known secret formats, but no screen catches everything. You also answer for the configuration of your machine: file permissions, backups of your database and the security of the account that runs the node.

### Section 6 — Prohibited Uses & Material Breaches

Do not use Kelvo to publish unlawful, harmful or deceptive content, to flood the swarm with records, to impersonate other nodes, to probe or attack other nodes, or to spread malware or instructions for serious harm. Forging signatures, proofs of work or content hashes is a material breach of these terms. Nodes limit how many records a peer may send each second, and every node may ban a publisher whose records it finds abusive.

### Section 7 — Content Integrity & Autonomous Network Regulation

Every published record carries an Ed25519 signature of its publisher and a proof of work; nodes drop records whose signature, proof, content hash or timestamp fails. Answers are screened for secrets and for unsafe content before they are stored or shared. Secrets found in an answer are replaced by a redaction mark before it is stored. You can delete any stored answer; deleting writes a permanent local tombstone, and banning a publisher removes its records from your node. An answer you published yourself is also retracted in the swarm. Peers' answers are marked as unverified origin: check them before you rely on them. Kelvo never runs code from an answer; it only shows text.

### Section 8 — Privacy & Zero Telemetry Guarantee

Kelvo sends no telemetry and has no account. What leaves your machine: a question sent to the swarm as a signed query (its text and fingerprint are visible to peers), the answers your node publishes (signed with your node's peer id), and questions sent to your provider with your key. Questions that look like they contain a secret are blocked and sent nowhere. Provider keys stay in the env file on your machine (mode 0600) and are never sent to the swarm. The database and the log file stay on your machine. Peers learn your node's peer id and network addresses when they connect, as in any peer-to-peer network. Backups you export contain your cached answers but no provider keys.

### Section 9 — Disclaimer of Warranties

The software and every answer are provided "as is", without warranty of any kind, express or implied, including merchantability, fitness for a particular purpose, accuracy and non-infringement. No node, author or contributor guarantees that the swarm is available or that an answer is correct. You bear the whole risk of the quality and the performance of the software and of the answers it returns.

### Section 10 — Limitation of Liability

To the extent the law allows, the authors and contributors are not liable for any damage that comes from using Kelvo or from relying on its answers, including lost data, lost profits, provider fees or security incidents, whatever the legal theory. Where liability cannot be excluded, it is limited to the amount you paid for the software, which is nothing.

### Section 11 — Indemnification

You agree to hold the authors and contributors harmless from claims made by others that arise from your questions, from the records your node publishes, or from your breach of these terms or of the law. This includes reasonable costs of defending such claims.

### Section 12 — Compliance & Sovereign Operator Responsibility

You run your node in your own jurisdiction and are responsible for following its laws, including rules on data protection, export control and the use of AI services. Where the use of a peer-to-peer network or of a provider is restricted, do not use Kelvo there. Your provider's own terms apply to every request your node sends to it with your key, and the fees for those requests are charged to your account.

### Section 13 — Autonomous Enforcement & Termination

There is no central operator who can suspend you. Each node enforces these rules by itself: it refuses records that fail its checks and keeps the bans its user chose. Other nodes may in the same way refuse the records of your node. You may stop using Kelvo at any time; the uninstaller removes what it installed and lets you keep or delete your data. Deleting the data directory removes your cache, your settings, your node identity and your log file.

### Section 14 — Protocol Amendments & Versioned Consent

These terms carry a version number. When a new version is published with a new release, the terminal interface asks for your consent again before it connects to the swarm. Protocol versions are part of the names of the swarm's topics, so incompatible nodes do not mix records. Your acceptance of an older version does not carry over to a newer one.

### Section 15 — Governing Law & Dispute Resolution

These terms are governed by the law that applies to you as the operator of your own node, without regard to its conflict-of-law rules. Disputes should first be raised with the maintainers in good faith before any formal proceedings. Nothing in these terms limits rights that the law of your country gives you and that cannot be waived by agreement.

### Section 16 — Severability

If any part of these terms is found invalid or unenforceable, that part is limited to the minimum extent necessary and the rest remains in full force. A failure to enforce any part is not a waiver of it.

### Section 17 — Contact, Licensing & Source Verification

Questions, reports of abuse and security findings go to the maintainers through the issue tracker of the source repository you obtained Kelvo from. Build the program from its source to verify what it does; every release ships its SHA-256 checksums. The updater checks these checksums before it replaces the program, and refuses a download that does not match.

---

**ACCEPTANCE COMMANDS:**
- **Enter** or **Y**: accept this agreement and connect to the swarm
- **Esc** or **Q**: decline and exit at once
- **↑ / ↓ / PgUp / PgDn**: scroll the document
)TERMS";

}  // namespace kelvo::tui
