// The official MCP SDK client calling kelvo_ask on `kelvo mcp --accept-terms` while the
// daemon behind the socket has gone silent, and pinging and listing the tools while
// that call is still waiting.
//   node mcp_waiting_client.mjs <kelvo binary> <home> <socket path> <question>
// Prints one JSON line: the order in which the three requests were answered, the ask's
// result, and the server's standard error.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, home, sock, question] = process.argv.slice(2);
const env = { HOME: home, KELVO_SOCK: sock, PATH: process.env.PATH ?? "/usr/bin:/bin" };
for (const name of ["KELVO_IPC_PING_MS", "KELVO_IPC_SILENCE_MS"]) if (process.env[name]) env[name] = process.env[name];
const transport = new StdioClientTransport({ command: binary, args: ["mcp", "--accept-terms"], env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => {
  stderr += chunk.toString();
});
const client = new Client({ name: "kelvo-waiting", version: "1.0.0" });
const out = { order: [] };
let exitCode = 0;
try {
  await client.connect(transport);
  const ask = client.callTool({ name: "kelvo_ask", arguments: { query: question } }).then((r) => {
    out.order.push("ask");
    out.ask = r;
  });
  await client.ping();
  out.order.push("ping");
  await client.listTools();
  out.order.push("tools");
  await ask;
} catch (e) {
  out.error = String(e?.stack ?? e);
  exitCode = 1;
}
await client.close();
out.stderr = stderr;
console.log(JSON.stringify(out));
process.exit(exitCode);
