// The OpenAI TypeScript SDK as an image client of the gateway: images.generate, a streamed
// generation, and images.edit with two uploaded files as the SDK writes the multipart form.
// Prints one JSON line of what came back. Usage: node openai_images_client.js SDK_DIR BASE_URL
// TOKEN
const [sdkDir, baseURL, token] = process.argv.slice(2);
const OpenAI = require(sdkDir);
const {toFile} = OpenAI;

// The Codex discovery bridge takes its token as the bearer key.
const client = new OpenAI({baseURL: baseURL + '/v1', apiKey: token, maxRetries: 0, timeout: 60000});

(async () => {
  const out = {};
  const made = await client.images.generate({model: 'gpt-image-1', prompt: 'a red square'});
  out.generate = made.data[0].b64_json;

  const events = [];
  const stream = await client.images.generate(
      {model: 'gpt-image-1', prompt: 'streamed', stream: true, partial_images: 1});
  for await (const e of stream) events.push(e.type);
  out.streamed = events;

  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
  const edited = await client.images.edit({
    model: 'gpt-image-1',
    prompt: 'make it blue',
    n: 2,
    image: [
      await toFile(png, 'a.png', {type: 'image/png'}),
      await toFile(Buffer.from([0xff, 0xd8, 0xff, 9]), 'b.jpg')
    ],
  });
  out.edit = edited.data[0].b64_json;

  try {
    await client.images.generate({model: 'dall-e-3', prompt: 'refused'});
    out.refusal = 'accepted';
  } catch (e) {
    out.refusal = {status: e.status, message: e.error && e.error.message};
  }
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.log(JSON.stringify({failed: String(e && e.stack || e)}));
  process.exit(1);
});
