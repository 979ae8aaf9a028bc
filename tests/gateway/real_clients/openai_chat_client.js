// The OpenAI TypeScript SDK as a Chat Completions client of the gateway: a plain and a streamed
// completion, a tool call (plain and streamed) and the turn that answers it, a refusal, a streamed
// and a plain Responses call, and a legacy Completions call plain and streamed.
// Prints one JSON line of what came back. Usage: node openai_chat_client.js SDK_DIR BASE_URL TOKEN
const [sdkDir, baseURL, token] = process.argv.slice(2);
const OpenAI = require(sdkDir);

const client = new OpenAI({ baseURL: baseURL + "/v1", apiKey: "unused", maxRetries: 0,
                            timeout: 60000, defaultHeaders: { "X-Dorv-Gateway-Token": token } });
const tools = [{ type: "function", function: { name: "Bash", description: "run a command",
  parameters: { type: "object", properties: { command: { type: "string" } } } } }];
const ask = (text) => ({ model: "claude-opus-4-7", tools, messages: [{ role: "user", content: text }] });

(async () => {
  const out = {};
  const plain = await client.chat.completions.create(ask("say hello"));
  out.plain = { text: plain.choices[0].message.content, finish: plain.choices[0].finish_reason,
                object: plain.object, usage: plain.usage.total_tokens };

  let text = "", finish = null, chunks = 0, usage = null;
  const stream = await client.chat.completions.create({ ...ask("stream please"), stream: true,
                                                        stream_options: { include_usage: true } });
  for await (const c of stream) {
    chunks++;
    if (c.usage) usage = c.usage.completion_tokens;
    const choice = c.choices[0];
    if (!choice) continue;
    if (choice.delta.content) text += choice.delta.content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  out.streamed = { text, finish, usage, chunks };

  const called = await client.chat.completions.create(ask("run it"));
  const call = called.choices[0].message.tool_calls[0];
  out.tool = { finish: called.choices[0].finish_reason, name: call.function.name,
               args: JSON.parse(call.function.arguments), id: call.id };

  const runner = client.chat.completions.stream(ask("run it streamed"));
  const final = await runner.finalChatCompletion();
  const scall = final.choices[0].message.tool_calls[0];
  out.streamed_tool = { name: scall.function.name, args: JSON.parse(scall.function.arguments) };

  const answered = await client.chat.completions.create({
    ...ask("run it"),
    messages: [
      { role: "user", content: "run it" },
      { role: "assistant", content: null, tool_calls: [call] },
      { role: "tool", tool_call_id: call.id, content: "made" },
    ],
  });
  out.after_tool = answered.choices[0].message.content;

  try {
    await client.chat.completions.create({ model: "claude-opus-4-7", messages: [] });
    out.refusal = "accepted";
  } catch (e) {
    out.refusal = { status: e.status, message: e.error && e.error.message };
  }
  const rtools = [{ type: "function", name: "Bash", description: "run a command",
                   parameters: { type: "object", properties: { command: { type: "string" } } } }];
  const rstream = await client.responses.create({ model: "claude-opus-4-7", tools: rtools,
                                                  input: "stream a response", stream: true });
  const types = [];
  let rtext = "", rstatus = null;
  for await (const e of rstream) {
    types.push(e.type);
    if (e.type === "response.output_text.delta") rtext += e.delta;
    if (e.type === "response.completed") rstatus = e.response.status;
  }
  out.responses_streamed = { text: rtext, status: rstatus, first: types[0], last: types[types.length - 1] };
  const rplain = await client.responses.create({ model: "claude-opus-4-7", tools: rtools,
                                                 instructions: "be brief", input: "plain response" });
  out.responses_plain = { text: rplain.output_text, status: rplain.status };

  const legacy = await client.completions.create({ model: "claude-opus-4-7", prompt: "say ok" });
  out.legacy = { text: legacy.choices[0].text, object: legacy.object };
  let ltext = "";
  const lstream = await client.completions.create({ model: "claude-opus-4-7", prompt: "say ok",
                                                    stream: true });
  for await (const c of lstream) if (c.choices[0]) ltext += c.choices[0].text;
  out.legacy_streamed = ltext;
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.log("client failed: " + e.stack);
  process.exit(1);
});
