// The @google/genai SDK as a Gemini client of the gateway: a function call offered and made, a
// plain generateContent and a streamed generateContentStream. The SDK's web build is loaded by
// path, since its Node build needs the Google login libraries, which a gateway client never uses.
// Prints one JSON line of what came back. Usage: node genai_client.js SDK_DIR BASE_URL TOKEN
const [sdkDir, baseUrl, token] = process.argv.slice(2);

(async () => {
  const { GoogleGenAI } = await import(sdkDir + "/dist/web/index.mjs");
  const ai = new GoogleGenAI({ apiKey: "unused",
                               httpOptions: { baseUrl, apiVersion: "v1beta",
                                              headers: { "X-Dorv-Gateway-Token": token } } });
  const out = {};
  const tool = await ai.models.generateContent({
    model: "claude-opus-4-7", contents: "list the files",
    config: { tools: [{ functionDeclarations: [{ name: "Bash", description: "run a command",
      parameters: { type: "OBJECT", properties: { command: { type: "STRING" } } } }] }] } });
  const call = tool.functionCalls && tool.functionCalls[0];
  out.tool = { name: call && call.name, command: call && call.args && call.args.command,
               finish: tool.candidates[0].finishReason };
  const plain = await ai.models.generateContent({ model: "claude-opus-4-7", contents: "say hi" });
  out.plain = { text: plain.text, finish: plain.candidates[0].finishReason,
                usage: plain.usageMetadata && plain.usageMetadata.totalTokenCount };
  let text = "", chunks = 0, finish = null;
  for await (const c of await ai.models.generateContentStream({ model: "claude-opus-4-7",
                                                                 contents: "stream please" })) {
    chunks++;
    if (c.text) text += c.text;
    if (c.candidates && c.candidates[0].finishReason) finish = c.candidates[0].finishReason;
  }
  out.streamed = { text, chunks, finish };
  console.log(JSON.stringify(out));
})().catch((e) => { console.log(JSON.stringify({ error: String(e && e.stack || e) })); process.exit(1); });
