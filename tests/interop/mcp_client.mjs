// The official MCP SDK client talking to `kelvo mcp --accept-terms` over stdio.
//   node mcp_client.mjs <kelvo binary> <home> <socket path> <question>
// Connects (initialize + initialized), lists the tools, calls kelvo_ask, kelvo_status,
// an unknown tool and kelvo_ask with a bad argument, closes, and prints one JSON line
// with what it saw (and the server's standard error) for the C++ test to check.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, home, sock, question] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp", "--accept-terms"],
  env: { HOME: home, KELVO_SOCK: sock, PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => {
  stderr += chunk.toString();
});
const client = new Client({ name: "kelvo-conformance", version: "1.0.0" });
const out = {};
let exitCode = 0;
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  out.ask = await client.callTool({ name: "kelvo_ask", arguments: { query: question } });
  out.status = await client.callTool({ name: "kelvo_status", arguments: {} });
  out.unknown = await client.callTool({ name: "kelvo_missing", arguments: {} });
  out.bad = await client.callTool({ name: "kelvo_ask", arguments: { query: 42 } });
  await client.ping();
  out.pinged = true;
} catch (e) {
  out.error = String(e?.stack ?? e);
  exitCode = 1;
}
const closed = new Promise((resolve) => {
  transport.stderr?.on("end", resolve);
  setTimeout(resolve, 5000).unref();
});
await client.close();
await closed;
out.stderr = stderr;
console.log(JSON.stringify(out));
process.exit(exitCode);
