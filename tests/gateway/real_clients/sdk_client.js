// The Anthropic TypeScript SDK against the gateway: a plain and a streamed messages.create, and a
// streamed tool call. Prints one JSON line of what came back. Usage: node sdk_client.js SDK_DIR
// BASE_URL TOKEN
const [sdkDir, baseURL, authToken] = process.argv.slice(2);
const Anthropic = require(sdkDir).default;

const client = new Anthropic({ baseURL, authToken, apiKey: null, maxRetries: 0, timeout: 60000 });
const tools = [{
  name: "Bash",
  description: "run a command",
  input_schema: { type: "object", properties: { command: { type: "string" } } },
}];
const ask = (text) => ({
  model: "claude-opus-4-7",
  max_tokens: 200,
  tools,
  messages: [{ role: "user", content: text }],
});

(async () => {
  const out = {};
  const plain = await client.messages.create(ask("say hello"));
  out.plain = { text: plain.content.map((b) => b.text || "").join(""), stop: plain.stop_reason,
                usage: plain.usage.output_tokens };

  const events = [];
  let text = "";
  const stream = await client.messages.create({ ...ask("stream please"), stream: true });
  for await (const e of stream) {
    events.push(e.type);
    if (e.type === "content_block_delta" && e.delta.type === "text_delta") text += e.delta.text;
  }
  out.streamed = { text, events };

  const helper = client.messages.stream(ask("run it"));
  const final = await helper.finalMessage();
  const use = final.content.find((b) => b.type === "tool_use");
  out.tool = { stop: final.stop_reason, name: use && use.name, input: use && use.input, id: use && use.id };

  const answered = await client.messages.create({
    ...ask("run it"),
    messages: [
      { role: "user", content: "run it" },
      { role: "assistant", content: final.content },
      { role: "user", content: [{ type: "tool_result", tool_use_id: use.id, content: "made" }] },
    ],
  });
  out.after_tool = answered.content.map((b) => b.text || "").join("");
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack || e), status: e && e.status }));
  process.exit(1);
});
