#include "cli/seed_rows.h"

namespace kelvo::cli {

// Raw literals keep the Markdown readable; continuation lines start at column 0
// because every byte of the literal is part of the answer.
const std::array<SeedRow, SEED_ROW_COUNT> SEED_ROWS = {{
    // Systems programming in Rust: ownership, borrowing, threads, async.
    {"How does ownership decide when a value is dropped in Rust?",
     R"md(**Ownership:** every value has one owner and is dropped when that owner goes out of scope.
- **Move:** passing a non-`Copy` value moves it; the old binding is unusable.
- **Order:** locals drop in reverse order of declaration.
- **Early:** `drop(x)` frees it sooner.)md"},
    {"When should I borrow with &T instead of &mut T in Rust?",
     R"md(**Rule:** at any moment you may hold many shared borrows `&T` or one mutable borrow `&mut T`, never both.
- **`&T`** for reading; readers coexist.
- **`&mut T`** only when the function changes the value.
- **Tip:** keep `&mut` borrows short.)md"},
    {"What do lifetime annotations like 'a mean in Rust?",
     R"md(**Lifetimes** name regions in which a reference must stay valid; they relate references and never make a value live longer.
```rust
fn longest<'a>(x: &'a str, y: &'a str) -> &'a str {
    if x.len() >= y.len() { x } else { y }
}
```
- **Meaning:** the result is valid while both inputs are.)md"},
    {"How do I share mutable data between threads in Rust?",
     R"md(**Pattern:** `Arc<Mutex<T>>`: `Arc` shares ownership across threads, `Mutex` gives exclusive access.
```rust
let n = Arc::new(Mutex::new(0));
let hs: Vec<_> = (0..4).map(|_| {
    let n = Arc::clone(&n);
    thread::spawn(move || *n.lock().unwrap() += 1)
}).collect();
```
- **Counters:** atomics are cheaper.)md"},
    {"What is the difference between Send and Sync in Rust?",
     R"md(**Send:** a value can move to another thread. **Sync:** `&T` can be shared between threads (`T: Sync` when `&T: Send`).
- **Not Send:** `Rc<T>`, whose count is not atomic.
- **Not Sync:** `Cell<T>` and `RefCell<T>`.
- **Auto traits:** derived from the fields.)md"},
    {"How does async/await work in Rust without a runtime?",
     R"md(**Futures** are state machines: an `async fn` returns a `Future`, and nothing runs until an executor polls it.
- **Executor:** a runtime such as Tokio polls tasks.
- **Waker:** tells the runtime when to poll again.
- **Rule:** never block in async code; use `spawn_blocking`.)md"},
    {"Why must a Rust future be Send to use tokio::spawn?",
     R"md(**Reason:** the multi-threaded runtime may move a task to another thread at any `.await`, so whatever is held across it must be `Send`.
- **Culprits:** a std `MutexGuard` or an `Rc` held over `.await`.
- **Fix:** drop it first, or use `tokio::sync::Mutex`.)md"},
    {"How should I handle errors with Result and ? in Rust?",
     R"md(**Idea:** return `Result<T, E>` and let `?` pass errors upward, converting them with `From`.
```rust
fn read_port(path: &str) -> Result<u16, Box<dyn Error>> {
    let text = fs::read_to_string(path)?;
    Ok(text.trim().parse()?)
}
```
- **Libraries:** an error enum (`thiserror`); **apps:** `anyhow`.)md"},
    {"When should I use Box, Rc or Arc for heap data in Rust?",
     R"md(**Box<T>:** one heap value with a single owner; for recursive types, large values and trait objects.
- **Rc<T>:** shared ownership in one thread, reference counted.
- **Arc<T>:** the same with atomic counts, safe across threads.
- **Cycles:** break them with `Weak`.)md"},
    {"How do generics give zero-cost abstractions in Rust?",
     R"md(**Monomorphization:** a generic function is compiled once per concrete type, so calls are static and inlinable.
```rust
fn total<T: Into<f64> + Copy>(xs: &[T]) -> f64 {
    xs.iter().map(|&x| x.into()).sum()
}
```
- **Trade-off:** bigger binaries; `&dyn Trait` keeps one copy.)md"},

    // Functional programming.
    {"What makes a function pure in functional programming?",
     R"md(**Pure function:** its result depends only on its arguments, and calling it has no side effects.
- **Benefits:** easy to test, cache and parallelize.
- **Referential transparency:** a call can be replaced by its value.
- **Practice:** I/O at the edges, pure logic inside.)md"},
    {"Why is immutability useful outside functional languages?",
     R"md(**Immutability** removes a class of bugs: a value that never changes cannot be altered behind your back.
- **Concurrency:** immutable data needs no locks.
- **Cost:** persistent structures share parts to keep copies cheap.)md"},
    {"How do map, filter and reduce replace explicit loops?",
     R"md(**Idea:** describe the transformation, not the iteration; each step is small and named.
```js
const total = orders
  .filter(o => o.paid)
  .map(o => o.amount)
  .reduce((sum, a) => sum + a, 0);
```
- **map** transforms, **filter** selects, **reduce** folds into one value.)md"},
    {"What are higher-order functions and closures good for?",
     R"md(**Higher-order function:** takes or returns another function, like `map` or a decorator.
- **Closure:** a function that captures variables from where it was created.
- **Watch out:** loop closures may capture the variable, not its value.)md"},
    {"What is a monad, explained without category theory?",
     R"md(**Monad:** a wrapper type plus a way to chain steps that each return the same wrapper.
- **Option:** the chain stops at the first missing value.
- **Result:** it stops at the first error.
- **Key operation:** `flatMap` (bind, `and_then`).)md"},
    {"How does pattern matching on algebraic data types help?",
     R"md(**Algebraic data types** model a value as one of several variants; matching handles each explicitly.
```haskell
data Shape = Circle Double | Rect Double Double
area (Circle r) = pi * r * r
area (Rect w h) = w * h
```
- **Exhaustiveness:** the compiler flags missing cases.)md"},
    {"What is currying, and when is partial application handy?",
     R"md(**Currying** turns a function of several arguments into a chain of one-argument functions; **partial application** fixes some arguments.
- **Handy for:** helpers like `add(1)` or a logger bound to a module.
- **Python:** `functools.partial`.)md"},

    // Service design and reliability.
    {"How do idempotency keys make retried API calls safe?",
     R"md(**Idempotency key:** the client sends a unique key per logical request; the server stores the result under it and returns it for any retry.
- **Keep keys** longer than the retry window.
- **Reject** a reused key with a different body.)md"},
    {"What is a good retry policy with exponential backoff?",
     R"md(**Policy:** retry only transient failures, wait longer each time, add jitter and stop after a limit.
```python
for attempt in range(5):
    try:
        return call()
    except RetryableError:
        time.sleep(min(30, 0.2 * 2 ** attempt) * random.random())
raise GiveUp()
```
- **Budget:** cap retries per service.)md"},
    {"What does a circuit breaker protect in a microservice?",
     R"md(**Circuit breaker:** stops calling a failing dependency for a while, failing fast instead of piling up waiting requests.
- **Closed:** calls pass; failures are counted.
- **Open:** calls fail at once during a cool-down.
- **Half-open:** trial calls decide whether to close.)md"},
    {"How should I choose SLOs and error budgets for a service?",
     R"md(**SLO:** a target for a user-visible indicator, such as 99.9% of requests succeeding within 300 ms over 28 days.
- **Error budget:** the allowed 0.1%; spend it on releases.
- **Budget gone:** favour reliability work.)md"},
    {"How does graceful shutdown avoid dropping requests?",
     R"md(**Sequence:** on SIGTERM stop accepting work, let requests in flight finish, close resources, exit.
- **Readiness:** fail it first so load balancers stop routing.
- **Deadline:** bound the drain below the grace period.
- **Queues:** stop consuming; release unacked messages.)md"},
    {"When should services talk through a message queue?",
     R"md(**Use a queue** when the producer should not wait for the consumer: slow or bursty work, fan-out, or a consumer that may be down.
- **At-least-once** delivery: make handlers idempotent.
- **Dead-letter queue** for messages that keep failing.)md"},
    {"How does token bucket rate limiting work in an API?",
     R"md(**Token bucket:** holds up to N tokens and refills at a steady rate; each request takes one, and an empty bucket means reject or delay.
- **Bursts:** up to the bucket size.
- **Distributed:** shared counters, for example in Redis.)md"},

    // Databases.
    {"How do I find out why a particular SQL query is slow?",
     R"md(**Read the plan:** `EXPLAIN ANALYZE` (PostgreSQL) shows which steps take the time and how many rows each yields.
```sql
EXPLAIN ANALYZE
SELECT * FROM orders
WHERE customer_id = 42 AND status = 'open';
```
- **Seq Scan** on a big table: add an index.
- **Estimates far off:** run `ANALYZE`.)md"},
    {"How do I choose the column order of a composite index?",
     R"md(**Leftmost prefix:** an index on `(a, b, c)` serves filters on `a`, on `a, b` and on all three, not on `b` alone.
- **Equality first**, range columns last.
- **Match real queries** more than selectivity.
- **Covering:** include selected columns to skip lookups.)md"},
    {"What do transaction isolation levels actually prevent?",
     R"md(**Isolation levels** trade consistency for concurrency:
- **Read committed:** no dirty reads; a repeated read may see new data.
- **Repeatable read:** rows read stay the same (a snapshot in PostgreSQL).
- **Serializable:** equals some serial order; retry on conflicts.)md"},
    {"How do I avoid the N+1 query problem when using an ORM?",
     R"md(**N+1:** one query for a list, then one more query per item for its relation.
```python
posts = (Post.objects
         .select_related("author")
         .prefetch_related("tags"))
```
- **Fix:** eager-load (`select_related`, `includes`, `JOIN FETCH`).
- **Detect:** assert query counts in tests.)md"},
    {"When is a document store better than a relational database?",
     R"md(**Document store:** data read and written as whole aggregates with a flexible shape, such as catalogues or event payloads.
- **Relational** wins for joins, ad hoc queries and constraints.
- **Middle ground:** PostgreSQL `jsonb`.)md"},

    // Containers and orchestration.
    {"How do I write a small Dockerfile that builds fast?",
     R"md(**Multi-stage build:** compile in a full image, ship only the result.
```dockerfile
FROM golang:1.22 AS build
WORKDIR /src
COPY go.mod go.sum ./
RUN go mod download
COPY . .
RUN CGO_ENABLED=0 go build -o /app
FROM gcr.io/distroless/static
COPY --from=build /app /app
ENTRYPOINT ["/app"]
```
- **Cache:** dependencies before sources.)md"},
    {"How does a container differ from a virtual machine?",
     R"md(**Container:** processes isolated by namespaces and limited by cgroups, sharing the host kernel; starts in milliseconds.
- **Virtual machine:** a guest OS with its own kernel on a hypervisor; stronger isolation.
- **Density:** containers pack more per host.)md"},
    {"How do Kubernetes liveness and readiness probes differ?",
     R"md(**Readiness:** should the pod get traffic? **Liveness:** should it be restarted?
```yaml
readinessProbe:
  httpGet: { path: /ready, port: 8080 }
livenessProbe:
  httpGet: { path: /healthz, port: 8080 }
  failureThreshold: 3
```
- **Liveness** must not check dependencies, or one outage restarts everything.)md"},
    {"How should I set CPU and memory limits in Kubernetes?",
     R"md(**Requests** reserve capacity for scheduling; **limits** cap use at run time.
- **Memory:** limit near the request; exceeding it ends the container (OOM).
- **CPU:** exceeding throttles; many teams set requests only.
- **Measure** real usage first.)md"},
    {"How does a Kubernetes Deployment roll out an update?",
     R"md(**Rolling update:** a new ReplicaSet takes over pod by pod, keeping the service up.
- **maxSurge:** extra pods allowed during the rollout.
- **maxUnavailable:** pods that may be missing at once.
- **Rollback:** `kubectl rollout undo deployment/web`.)md"},
    {"How should I pass configuration and secrets to containers?",
     R"md(**Configuration** lives outside the image so one build runs everywhere.
- **ConfigMap:** settings as environment variables or files.
- **Secret:** sensitive values as files; encrypt at rest.
- **Better:** a secret manager with short-lived credentials.)md"},

    // Observability.
    {"What are the three pillars of observability in practice?",
     R"md(**Metrics, logs and traces** answer different questions:
- **Metrics:** cheap numeric series for dashboards and alerts.
- **Logs:** detailed events, best as structured JSON.
- **Traces:** one request's path across services, timed per span.)md"},
    {"How do I write alerts that only page for real problems?",
     R"md(**Alert on symptoms** users feel, such as error rate or latency against the SLO, not on causes like high CPU.
- **Burn rate:** page on fast budget burn; ticket on slow.
- **Actionable:** every page links a runbook.
- **Delete** alerts nobody acts on.)md"},
    {"What fields should every structured log line contain?",
     R"md(**Structured logs** are key-value records that machines can filter and aggregate.
```json
{"ts":"2026-01-20T20:00:00Z","level":"error",
 "msg":"payment failed","trace_id":"4bf92f35",
 "order_id":"A-1042","duration_ms":312}
```
- **Never** log secrets or personal data.)md"},
    {"How does distributed tracing follow a request across services?",
     R"md(**Context propagation:** the first service creates a trace id and every call passes it on (W3C `traceparent` header), so all spans join one trace.
- **Span:** one timed operation with attributes.
- **OpenTelemetry:** vendor-neutral SDKs.
- **Sampling** limits cost.)md"},
    {"Which metrics matter most when monitoring a web service?",
     R"md(**RED method** for request-driven services:
- **Rate:** requests per second.
- **Errors:** failed requests, as a rate or ratio.
- **Duration:** latency histograms; watch p50, p95 and p99.
- **USE method** for resources: utilisation, saturation, errors.)md"},

    // Applications of large language models.
    {"What is retrieval-augmented generation, and when is it useful?",
     R"md(**RAG:** retrieve relevant passages from your own documents and put them in the prompt, so answers rest on current, citable facts.
- **Use it** for private or fast-changing knowledge.
- **Pipeline:** chunk, embed, index, retrieve, rerank, generate.)md"},
    {"How do text embeddings enable semantic search over documents?",
     R"md(**Embeddings** map text to vectors so that texts with similar meaning lie close together.
```python
q = embed("reset my login")
scores = docs @ q / (norm(docs, axis=1) * norm(q))
best = scores.argsort()[::-1][:5]
```
- **Scale:** a vector index such as HNSW.)md"},
    {"How can I reduce hallucinations in answers from an LLM?",
     R"md(**Grounding:** give the model the facts it needs and ask it to answer only from them.
- **Allow** "I don't know" explicitly.
- **Cite:** require source ids you can verify.
- **Lower temperature** for factual tasks.
- **Verify** with code or schemas.)md"},
    {"What makes a prompt clear and reliable for an LLM?",
     R"md(**Be specific:** state the task, audience, constraints and output format.
- **Context first**, instructions clearly separated.
- **Examples:** one or two samples of the desired output.
- **JSON** with a schema when code reads the result.)md"},
    {"How do I evaluate an LLM feature before shipping it?",
     R"md(**Eval set:** a few hundred real inputs with expected outcomes, scored against every model or prompt change.
- **Metrics:** exact checks where possible, model-graded rubrics where not.
- **Regression:** run evals in CI.
- **Online:** track user feedback.)md"},
    {"How should an LLM app defend against prompt injection?",
     R"md(**Assume** any retrieved text or user content may contain instructions, and keep the model's powers small.
- **Separate** trusted instructions from untrusted data.
- **Least privilege** for tools; confirm risky actions with the user.
- **Validate** outputs before acting.)md"},
    {"How do context window limits shape LLM app design?",
     R"md(**Context window:** the model sees a fixed number of tokens per request, prompt and answer together.
- **Reserve** room for the answer.
- **Summarise** long histories; keep recent turns verbatim.
- **Retrieve** only relevant chunks.
- **Cost** grows with length.)md"},
    {"When is fine-tuning an LLM a better choice than prompting?",
     R"md(**Prompt first:** prompting and retrieval are cheaper and quicker to change.
- **Fine-tune** for a consistent style or format, or a narrow task with many examples.
- **Not for facts:** changing knowledge belongs in retrieval.
- **Quality** beats quantity in training data.)md"},

    // Engineering careers and communication.
    {"How do I write a design document people actually read?",
     R"md(**Lead with the decision:** one paragraph on the problem, the proposal and what you need from readers.
- **Goals** and explicit non-goals.
- **Options:** two or three, with trade-offs.
- **Risks**, rollout and rollback.
- **Short**; details go to appendices.)md"},
    {"How should I give constructive code review feedback?",
     R"md(**Review the code, not the author:** explain why a change matters and suggest a way forward.
- **Label severity:** blocking, suggestion or nit.
- **Ask questions** when unsure.
- **Praise** good decisions too.
- **Respond** within a day.)md"},
    {"How do I prepare well for a system design interview?",
     R"md(**Structure:** clarify requirements, estimate scale, sketch components, then go deep on one or two.
- **Ask** about users, traffic and consistency.
- **Trade-offs:** say what each choice gives up.
- **Practice** feeds, URL shorteners and chat.)md"},
    {"How can I grow from senior engineer to staff engineer?",
     R"md(**Scope:** staff engineers own problems that span teams, such as a platform, a migration or a reliability gap.
- **Write** strategy docs and decision records.
- **Multiply others** by mentoring.
- **Find a sponsor** who backs the work.)md"},
    {"How do I explain a technical trade-off to non-engineers?",
     R"md(**Start from their goal:** cost, risk or time to market, not the technology.
- **Options:** two or three, consequences in plain words.
- **Numbers:** rough estimates beat jargon.
- **Recommend** one and say what would change your mind.)md"},
    {"How should I run a blameless postmortem after an outage?",
     R"md(**Blameless:** assume people acted sensibly on what they knew, and ask how the system let the failure happen.
- **Timeline** from logs and chat.
- **Contributing factors**, not one root cause.
- **Actions:** few, owned, dated.
- **Share** widely.)md"},

    // Personal productivity and learning.
    {"How can I protect time for deep, focused work each week?",
     R"md(**Block it:** put two-hour focus sessions in your calendar and treat them like meetings.
- **Batch** chat and email at set times.
- **Notifications off** while focusing.
- **Agree** with your team on response times.)md"},
    {"What is the best way to learn a new programming language?",
     R"md(**Build something:** after a short tour of the basics, write a small real project and read idiomatic code.
- **Official tutorial**, then the standard library docs.
- **Katas** build fluency.
- **Ask** experienced users for reviews.)md"},
    {"How does spaced repetition help me remember what I learn?",
     R"md(**Spaced repetition:** reviewing at growing intervals, just before you would forget, makes memories last with little time.
- **Tools:** Anki or any flashcard app.
- **Cards:** one idea each, in your own words.
- **Habit:** ten minutes a day.)md"},
    {"How should I keep engineering notes that stay useful?",
     R"md(**Write for your future self:** short notes with context, commands and links, searchable in one place.
- **Work log:** what you did and learned each day.
- **Evergreen notes:** one idea each, linked.
- **Plain text** outlasts any app.)md"},
    {"How do I avoid burnout during a demanding project?",
     R"md(**Sustainable pace:** long hours work for days, not months; fatigue multiplies mistakes.
- **Boundaries:** a clear end to the day.
- **Rest:** sleep and exercise first.
- **Raise trade-offs** early.
- **Tell your manager** when load is too high.)md"},
    {"How can I get unstuck on a bug I cannot figure out?",
     R"md(**Narrow it down:** reproduce it reliably, then halve the search space with `git bisect` or by removing code.
- **Explain** it aloud or in writing.
- **Check assumptions** with logs and asserts.
- **Take a break.**
- **Ask** after a time box.)md"},

    // Algorithms and data structures.
    {"When is a hash map faster than a balanced search tree?",
     R"md(**Hash map:** average O(1) lookup, insert and delete, with no order.
- **Balanced tree:** O(log n), keys sorted, range and nearest-key queries.
- **Hash map** for pure key lookup.
- **Tree** for ordered iteration or worst-case bounds.)md"},
    {"How does binary search work, and where does it go wrong?",
     R"md(**Binary search** halves a sorted range each step: O(log n).
```python
def lower_bound(a, x):
    lo, hi = 0, len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if a[mid] < x: lo = mid + 1
        else: hi = mid
    return lo
```
- **Pitfalls:** off-by-one bounds; `lo + hi` overflow.)md"},
    {"How do I recognise that a problem needs dynamic programming?",
     R"md(**Two signs:** optimal substructure (best answers build on best sub-answers) and overlapping subproblems (the same ones recur).
- **Approach:** define the state, write the recurrence, memoize or fill a table.
- **Examples:** knapsack, edit distance.)md"},
    {"What is the difference between BFS and DFS on a graph?",
     R"md(**BFS** explores level by level with a queue and finds shortest paths in unweighted graphs; **DFS** goes deep with a stack or recursion.
- **DFS uses:** cycle detection, topological sort.
- **Weighted graphs:** Dijkstra.)md"},
    {"How does Dijkstra's algorithm find shortest paths?",
     R"md(**Dijkstra:** pop the closest node from a priority queue and relax its edges.
```python
dist = {src: 0}; pq = [(0, src)]
while pq:
    d, u = heapq.heappop(pq)
    if d > dist[u]: continue
    for v, w in graph[u]:
        if d + w < dist.get(v, inf):
            dist[v] = d + w; heapq.heappush(pq, (d + w, v))
```
- **Needs** non-negative weights.)md"},
    {"Why is quicksort often faster than merge sort in practice?",
     R"md(**Quicksort** sorts in place with cache-friendly loops, so its constant factors are small.
- **Worst case** O(n^2) is avoided with random pivots; introsort falls back to heapsort.
- **Merge sort** is stable and always O(n log n).)md"},
    {"When should I reach for a heap or a priority queue?",
     R"md(**Heap:** an array-backed tree where each parent is no larger than the nodes below it; the minimum is at the root.
- **Costs:** push and pop O(log n), peek O(1).
- **Uses:** scheduling, Dijkstra, merging sorted lists.
- **Top-k:** a min-heap of size k.)md"},
    {"How do I analyse time complexity with big-O notation?",
     R"md(**Big-O** describes how running time grows with input size, ignoring constants.
- **Nested loops** over n: O(n^2).
- **Halving** each step: O(log n).
- **Recurrences:** T(n) = 2T(n/2) + n gives O(n log n).
- **Amortized:** averaged over many operations.)md"},
    {"What is a trie, and when does it beat a hash set for strings?",
     R"md(**Trie:** a tree where each edge is a character, so words sharing a prefix share a path.
- **Strength:** prefix search and autocomplete in time proportional to the key length.
- **Sorted output** by walking it.
- **Cost:** memory per node; radix tries help.)md"},
    {"How does the sliding window technique work on arrays?",
     R"md(**Sliding window:** move a range over the array, updating a running summary instead of recomputing it.
```python
def max_window_sum(a, k):
    s = best = sum(a[:k])
    for i in range(k, len(a)):
        s += a[i] - a[i - k]
        best = max(best, s)
    return best
```
- **O(n)** instead of O(n*k).)md"},

    // Networking protocols.
    {"What exactly happens during a TCP three-way handshake?",
     R"md(**Handshake:** the client sends SYN with its initial sequence number, the server answers SYN-ACK with its own, and the client replies ACK.
- **Purpose:** agree on sequence numbers both ways.
- **Cost:** one round trip before data.)md"},
    {"When should I use UDP instead of TCP for an application?",
     R"md(**UDP** suits traffic where late data is useless or the app handles reliability itself: voice, video, games, DNS.
- **No handshake**, no head-of-line blocking.
- **You handle** loss, ordering and congestion.
- **QUIC** builds streams on UDP.)md"},
    {"How does DNS resolve a domain name to an IP address?",
     R"md(**Resolution:** a recursive resolver walks from the root servers to the TLD servers to the domain's authoritative servers, caching each answer for its TTL.
- **Records:** A and AAAA for addresses, CNAME for aliases.
- **Debug** with `dig`.)md"},
    {"What does the TLS handshake establish between two peers?",
     R"md(**TLS 1.3 handshake:** both sides agree on a cipher suite and run an ephemeral key exchange; the server proves its identity with a certificate chain.
- **One round trip** before data.
- **Forward secrecy:** a later key leak exposes no past session.)md"},
    {"What changed for developers between HTTP/1.1, HTTP/2 and HTTP/3?",
     R"md(**HTTP/1.1:** text, one request at a time per connection.
- **HTTP/2:** binary frames, many streams multiplexed on one TCP connection, header compression.
- **HTTP/3:** the same over QUIC on UDP, without TCP head-of-line blocking.
- **Semantics** stay the same.)md"},
    {"How do I debug a network connection that times out?",
     R"md(**Work up the layers:** name resolution, route, port, then the application.
```sh
dig +short api.example.com
nc -vz api.example.com 443
curl -v --max-time 5 https://api.example.com/health
```
- **Timeout, not refused:** likely a firewall dropping packets.)md"},
    {"How do layer 4 and layer 7 load balancers differ in practice?",
     R"md(**Layer 4** balances TCP or UDP connections by address and port: fast and protocol-agnostic.
- **Layer 7** speaks HTTP: routes by path or header, terminates TLS, retries.
- **Trade-off:** layer 7 costs more CPU.
- **Health checks** in both.)md"},
    {"How does NAT get in the way of peer-to-peer connections?",
     R"md(**NAT** maps private addresses to a public one, so unsolicited inbound connections find no mapping and are dropped.
- **Hole punching:** both peers dial out at once via a rendezvous server.
- **STUN** finds your public address.
- **Relay** when punching fails.)md"},
    {"What are WebSockets, and when do they beat polling?",
     R"md(**WebSocket:** a full-duplex connection that starts as an HTTP upgrade, then carries messages both ways.
- **Better** for chat, live dashboards and collaboration.
- **Server-sent events** suffice for one-way streams.
- **Plan** for reconnects and heartbeats.)md"},
    {"What does CIDR notation such as /24 mean for IP addresses?",
     R"md(**CIDR:** the suffix is the number of leading network bits; the rest identify hosts.
- **/24:** 256 addresses, such as 10.1.2.0 to 10.1.2.255.
- **/32:** a single host.
- **Private ranges:** 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.)md"},

    // Software testing.
    {"What does a good unit test look like in practice?",
     R"md(**Arrange, act, assert:** set up one situation, call the code once, check the outcome.
- **One behaviour** per test, named after it.
- **Hermetic:** no network, real clock or shared state.
- **Test behaviour**, not private details.)md"},
    {"How do I write table-driven tests for many cases?",
     R"md(**Table-driven tests** list cases as data and run one loop, so a new case is one line.
```go
cases := []struct{ in string; want int }{
    {"", 0}, {"a", 1}, {"hello", 5},
}
for _, c := range cases {
    if got := Len(c.in); got != c.want {
        t.Errorf("Len(%q) = %d, want %d", c.in, got, c.want)
    }
}
```
- **Name** each case.)md"},
    {"When should I use mocks, fakes or stubs in unit tests?",
     R"md(**Stub:** canned answers. **Fake:** a working light version, like an in-memory database. **Mock:** verifies expected calls.
- **Prefer fakes** for behaviour tests.
- **Mock** only boundaries you own.
- **Too many mocks** couple tests to code.)md"},
    {"What is property-based testing, and why is it useful?",
     R"md(**Property-based testing:** state a rule for all inputs; the tool generates random cases and shrinks any failure to a minimal one.
```python
@given(st.lists(st.integers()))
def test_sort_idempotent(xs):
    assert sorted(sorted(xs)) == sorted(xs)
```
- **Good properties:** round-trips, invariants.)md"},
    {"How do I track down and fix flaky tests in CI?",
     R"md(**Find the cause:** most flaky tests depend on timing, ordering, shared state or the network.
- **Replace sleeps** with waiting on a condition.
- **Inject** clocks and random seeds.
- **Isolate** data per test.
- **Quarantine** with an owner and a deadline.)md"},
    {"What does code coverage tell me, and what does it miss?",
     R"md(**Coverage** shows which lines or branches ran during tests, so it finds untested code.
- **It does not** prove the assertions mean anything.
- **Mutation testing** checks that tests catch injected bugs.
- **A guide**, not a target.)md"},
    {"How should integration tests differ from unit tests?",
     R"md(**Integration tests** check that real components work together: database, queue, HTTP layer.
- **Real dependencies** in containers rather than mocks.
- **Fewer and slower:** cover key paths.
- **Clean state** per test.)md"},
    {"What does test-driven development look like day to day?",
     R"md(**TDD cycle:** write a failing test, write the least code that passes, then refactor under the test's protection.
- **Benefits:** small steps, testable design, a regression suite.
- **Best for** logic with clear inputs and outputs.)md"},
    {"How do I test code that depends on the current time?",
     R"md(**Inject the clock:** pass a clock in instead of reading system time, and use a fixed clock in tests.
```python
class Session:
    def __init__(self, clock=time.time):
        self.clock = clock
        self.started = clock()
    def expired(self):
        return self.clock() - self.started > 3600
```
- **Tests** then set the time directly.)md"},
    {"What belongs in an end-to-end test suite for a web app?",
     R"md(**End-to-end tests** drive the real system as a user would, through the UI or public API.
- **Keep few:** critical journeys like sign-up and checkout.
- **Stable selectors** and controlled data.
- **Record** traces of failures.)md"},

    // Security.
    {"How should user passwords be stored in a database?",
     R"md(**Hash, never encrypt:** store a slow, salted hash from argon2id or bcrypt.
```python
from argon2 import PasswordHasher
ph = PasswordHasher()
stored = ph.hash(user_input)
ph.verify(stored, user_input)
```
- **Salt:** random per user, inside the hash string.
- **Rehash** when costs change.)md"},
    {"How do I prevent SQL injection in a web application?",
     R"md(**Parameterized queries:** send SQL and values separately, so input is never parsed as SQL.
- **Never** concatenate input into queries.
- **ORMs** help; check their raw-query calls.
- **Allowlist** identifiers such as sort columns.)md"},
    {"What is cross-site scripting, and how do I prevent it?",
     R"md(**XSS:** untrusted input rendered as HTML runs as script in another user's browser.
- **Escape output** for its context; templates do by default.
- **Use** `textContent`, not `innerHTML`, for user data.
- **Content Security Policy** limits script sources.)md"},
    {"How do CSRF tokens protect the users of a web application?",
     R"md(**CSRF:** another site makes the browser send a request carrying the user's cookies.
- **Token:** a random per-session value in forms or headers that other sites can't read.
- **SameSite=Lax** cookies block most cross-site sends.
- **Check** the Origin header.)md"},
    {"What does the principle of least privilege mean in practice?",
     R"md(**Least privilege:** every user, service and process gets only the permissions it needs, only for as long as needed.
- **Scoped roles** per service, no shared admin accounts.
- **Short-lived credentials.**
- **Review** access and remove unused grants.)md"},
    {"How should I keep secrets out of source code and CI?",
     R"md(**Keep secrets out of Git:** load them at run time from a secret manager or protected CI variables.
- **Scan** commits in pre-commit hooks.
- **Rotate** anything leaked; deleting the commit is not enough.
- **Scope** CI secrets to protected branches.)md"},
    {"How do authentication and authorization differ in an app?",
     R"md(**Authentication** proves who someone is; **authorization** decides what they may do.
- **AuthN:** MFA, passkeys, or SSO with OpenID Connect.
- **AuthZ:** checked on the server for every request.
- **Deny by default**; never trust client-side checks.)md"},
    {"How do I validate user input safely on the server?",
     R"md(**Validate on the server** even when the client does: requests can be crafted by hand.
- **Allowlists:** define valid type, length, range and format; reject the rest.
- **Parse once** into typed values at the edge.
- **Limit sizes** of bodies and uploads.)md"},
    {"How should I configure TLS for a public web service?",
     R"md(**Modern TLS:** TLS 1.2 and 1.3 only, with forward-secret AEAD cipher suites.
- **Certificates:** automate renewal with ACME.
- **HSTS:** browsers use HTTPS only.
- **Redirect** HTTP to HTTPS.
- **Scan** your config with a TLS checker.)md"},
    {"How do I keep the third-party dependencies of a project secure?",
     R"md(**Know what you ship:** pin versions with lock files and keep an inventory (SBOM).
- **Scan** for known vulnerabilities in CI.
- **Automate** update pull requests.
- **Vet** new dependencies for maintenance.
- **Verify** checksums.)md"},

    // Design patterns.
    {"When is the strategy pattern better than if statements?",
     R"md(**Strategy:** each variant of an algorithm sits behind one interface, picked at run time.
- **Better** when variants multiply, are tested separately or are chosen by configuration.
- **Keep ifs** for two stable cases.
- **Light form:** a map of functions.)md"},
    {"What problem does dependency injection solve in practice?",
     R"md(**Dependency injection:** a class receives its collaborators instead of creating them, so they can be swapped.
```python
class Checkout:
    def __init__(self, payments, mailer):
        self.payments = payments
        self.mailer = mailer
```
- **Tests** pass fakes; no container is needed.)md"},
    {"Why is the singleton pattern often considered harmful?",
     R"md(**Singleton** is global state in disguise: any code can reach it, so dependencies are hidden and tests interfere.
- **Hard to replace** in tests.
- **Shared mutable state** needs locks.
- **Instead:** create one instance at start-up and inject it.)md"},
    {"How does the observer pattern decouple components?",
     R"md(**Observer:** a subject keeps a list of subscribers and notifies them of changes, knowing nothing of what they do.
- **Uses:** UI and domain events.
- **Unsubscribe** to avoid leaks.
- **Order:** do not rely on it.
- **At scale:** an event bus.)md"},
    {"When should I use the builder pattern for objects?",
     R"md(**Builder:** constructs a complex object step by step instead of a constructor with many optional arguments.
```java
HttpRequest req = HttpRequest.newBuilder()
    .uri(URI.create("https://example.com/api"))
    .timeout(Duration.ofSeconds(5))
    .header("Accept", "application/json")
    .build();
```
- **Result:** immutable.)md"},
    {"What is the adapter pattern used for in practice?",
     R"md(**Adapter:** wraps an existing class to give it the interface your code expects, changing neither side.
- **Uses:** third-party SDKs, legacy code.
- **Boundary:** keeps vendor types out of your domain.
- **Facade** differs: it simplifies a subsystem.)md"},
    {"How does the repository pattern separate data access?",
     R"md(**Repository:** a collection-like interface (`find`, `add`, `remove`) for domain objects that hides queries and storage.
- **Domain code** stays free of SQL.
- **Tests** use an in-memory version.
- **Avoid** repositories that mirror tables.)md"},
    {"How does the decorator pattern compare with inheritance?",
     R"md(**Decorator:** wraps an object in another with the same interface that adds behaviour such as caching, logging or retries.
- **Composable** at run time.
- **No subclass** per combination.
- **Examples:** Java I/O streams, HTTP middleware.)md"},
    {"When does event sourcing make sense for an application?",
     R"md(**Event sourcing:** store each state change as an immutable event and rebuild state by replaying them.
- **Fits** audit-heavy domains such as finance.
- **Projections** build read models.
- **Costs:** event schema evolution, replay time.
- **Skip it** for CRUD.)md"},
    {"What does the command pattern enable, such as undo?",
     R"md(**Command:** an action packaged as an object with everything needed to run it.
- **Undo:** each command knows its reverse; keep a stack.
- **Queues:** commands can be queued, logged, retried.
- **Macros** compose commands.
- **Menus and shortcuts** share one.)md"},

    // Web front ends.
    {"How does the virtual DOM in React decide what to update?",
     R"md(**Virtual DOM:** components return a light tree describing the UI; React diffs it against the previous tree and applies only the changes to the real DOM.
- **Keys** match list items.
- **Memoize** to avoid needless renders.
- **Updates** are batched.)md"},
    {"When should I use the useEffect hook in a React component?",
     R"md(**useEffect** syncs a component with something outside React: subscriptions, timers, the network.
```jsx
useEffect(() => {
  const id = setInterval(tick, 1000);
  return () => clearInterval(id);
}, []);
```
- **Not for** values derived from props or state; compute those in render.)md"},
    {"How do I make a slow web page load noticeably faster?",
     R"md(**Measure first** with Lighthouse and real-user Core Web Vitals (LCP, INP, CLS).
- **Ship less JavaScript:** code splitting, tree shaking.
- **Images:** modern formats, right sizes, lazy loading.
- **Caching:** hashed assets and a CDN.)md"},
    {"What is the difference between flexbox and CSS grid?",
     R"md(**Flexbox** lays items out in one dimension, a row or a column; **grid** handles rows and columns together.
- **Grid** for page layout and card galleries.
- **Flex** for toolbars and content inside cells.
- **Gap** works in both.)md"},
    {"How should I manage state in a large front-end app?",
     R"md(**Keep state close** to where it is used, lifting it only as far as needed.
- **Server state:** a fetching library (TanStack Query) caches and refetches.
- **Global UI state:** a small store (Zustand, Redux Toolkit).
- **URL state:** filters and pages.)md"},
    {"How do I make a web application accessible to everyone?",
     R"md(**Semantic HTML first:** real buttons, links, labels and headings give keyboard and screen-reader support for free.
- **Keyboard:** all usable without a mouse, focus visible.
- **Contrast:** at least 4.5:1 for text.
- **Alt text** for images.)md"},
    {"How do server-side and client-side rendering differ?",
     R"md(**Server-side rendering** sends ready HTML for a fast first paint and good SEO; **client-side rendering** builds the page in the browser after JavaScript loads.
- **Hydration** makes server HTML interactive.
- **Static generation** pre-builds pages.)md"},
    {"How does CORS work, and why does my request fail?",
     R"md(**CORS:** the browser blocks reading cross-origin responses unless the server allows it with `Access-Control-Allow-Origin`.
- **Preflight:** non-simple requests send OPTIONS first.
- **Credentials** need an explicit origin, not `*`.
- **Fix it** on the server.)md"},
    {"Why should a team use TypeScript instead of plain JavaScript?",
     R"md(**TypeScript** adds static types that catch mistakes before run time and make editors far more helpful.
- **Safer refactoring** in large codebases.
- **Types as docs** for APIs.
- **Gradual:** enable `strict` file by file.
- **Still validate** external data.)md"},
    {"How do I debounce an input handler in JavaScript?",
     R"md(**Debounce:** run a function only after calls have paused for a set delay, as in search-as-you-type.
```js
function debounce(fn, ms) {
  let t;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}
```
- **Throttle** to run at most once per interval.)md"},
}};

}  // namespace kelvo::cli
