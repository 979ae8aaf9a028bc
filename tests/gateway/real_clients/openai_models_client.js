// The OpenAI TypeScript SDK listing the models of `dorv serve` with the serve client token, and
// the same list asked with another token. Prints one JSON line.
// Usage: node openai_models_client.js SDK_DIR BASE_URL TOKEN
const [sdkDir, baseURL, token] = process.argv.slice(2);
const OpenAI = require(sdkDir);

(async () => {
  const out = {};
  const client = new OpenAI({ baseURL: baseURL + "/v1", apiKey: token, maxRetries: 0,
                              timeout: 30000 });
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  out.ids = ids;
  const stranger = new OpenAI({ baseURL: baseURL + "/v1", apiKey: "x".repeat(43), maxRetries: 0,
                                timeout: 30000 });
  try {
    await stranger.models.list();
    out.stranger = "listed";
  } catch (e) {
    out.stranger = e.status;
  }
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
