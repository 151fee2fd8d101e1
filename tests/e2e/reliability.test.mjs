// What the page may load, and how the chat screen treats what it cannot read or send, in the real
// window: a remote picture is never fetched, a damaged chat is reported and left as it is, and a
// message over the length limit is refused in the composer, never cut.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());


// A loopback server that counts every request it gets.
async function countingServer() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(request.url);
    response.writeHead(200, { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" });
    response.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

test("the page loads nothing from outside the app and still reaches the core", async () => {
  const dataDir = makeDataDir();
  const remote = await countingServer();
  const app = await AppSession.start({ dataDir });
  try {
    await app.waitFor("return !!document.querySelector('[data-screen]')");
    const outcome = await app.evaluate(
      `const origin = args[0];
       const blocked = [];
       document.addEventListener('securitypolicyviolation', (event) => blocked.push(event.effectiveDirective));
       const image = document.createElement('img');
       image.src = origin + '/picture.png';
       document.body.appendChild(image);
       const script = document.createElement('script');
       script.src = origin + '/code.js';
       document.body.appendChild(script);
       const frame = document.createElement('iframe');
       frame.src = origin + '/frame.html';
       document.body.appendChild(frame);
       let fetched = 'no';
       try { await fetch(origin + '/data.json'); fetched = 'yes'; } catch { fetched = 'refused'; }
       await new Promise((resolve) => setTimeout(resolve, 1500));
       return { blocked: [...new Set(blocked)].sort(), fetched, loaded: image.complete && image.naturalWidth > 0 };`,
      [remote.origin],
    );
    assert.deepEqual(remote.seen, [], "the page reached outside the app");
    assert.equal(outcome.fetched, "refused");
    assert.equal(outcome.loaded, false);
    for (const directive of ["img-src", "script-src-elem", "frame-src", "connect-src"]) {
      assert.ok(outcome.blocked.some((d) => d.startsWith(directive.split("-")[0])), `${directive}: ${outcome.blocked}`);
    }
    // The bridge is still the page's way in, and data: pictures still show.
    assert.deepEqual(await app.call("store.setItem", ["k", "v"]), { result: null });
    const inline = await app.evaluate(
      `const image = new Image();
       await new Promise((resolve) => { image.onload = image.onerror = resolve; image.src = args[0]; });
       return image.naturalWidth;`,
      ["data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"],
    );
    assert.equal(inline, 1);
  } finally {
    await app.stop();
    remote.close();
    removeDataDir(dataDir);
  }
});

test("a chat that cannot be read is reported, left as it is, and a new one can start", async () => {
  const dataDir = makeDataDir();
  const damaged = '[{"id":"u-1","role":"user","text":"what I wrote that night"},';
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  core(dataDir, "store.setItem", ["ivra.chat.threads", JSON.stringify([{ id: "t-broken", topicTitle: "That night", topicTitleSetByUser: true, updatedAt: 5 }])]);
  core(dataDir, "store.setItem", ["thought_chat:t-broken", damaged]);
  const app = await AppSession.start({ dataDir });
  try {
    await click(app, "[data-tab=Threads]");
    await click(app, "[data-thread=t-broken] .ivra-thread-open");
    await app.waitFor("return !!document.querySelector('.ivra-chat-unreadable')");
    const shown = await app.script("return document.querySelector('.ivra-chat-unreadable').innerText");
    assert.match(shown, /This chat could not be read/);
    await artifact(app, "chat-unreadable.png");
    // `ivra call` works next to the open window on the same folder.
    assert.equal(core(dataDir, "store.getItem", ["thought_chat:t-broken"]), damaged);

    await click(app, "[data-action=start-new-chat]");
    await app.waitFor("return !!document.querySelector('[data-thread-id]') && !document.querySelector('.ivra-chat-unreadable')");
    const fresh = await app.script("return document.querySelector('[data-thread-id]').dataset.threadId");
    assert.notEqual(fresh, "t-broken");
    assert.equal(await result(app, "store.getItem", ["thought_chat:t-broken"]), damaged);

    // A paste over the limit: the composer says so, keeps every character and does not send.
    const long = "a".repeat(16001);
    // The new chat's composer may still be mounting: type again until the page holds the text.
    await app.waitFor(
      `const el = document.querySelector('.ivra-chat-input');
       if (!el) return false;
       if (el.value !== arguments[0]) {
         Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, arguments[0]);
         el.dispatchEvent(new Event('input', { bubbles: true }));
         return false;
       }
       return !!document.querySelector('.ivra-chat-too-long');`,
      { args: [long] },
    );
    assert.match(await app.script("return document.querySelector('.ivra-chat-too-long').innerText"), /too long.*16001.*16000/);
    assert.equal(await app.script("return document.querySelector('.ivra-chat-input').value.length"), 16001);
    assert.equal(await app.script("return document.querySelector('.ivra-chat-send').disabled"), true);
    await artifact(app, "composer-too-long.png");
    await typeInto(app, ".ivra-chat-input", "short again");
    await app.waitFor("return !document.querySelector('.ivra-chat-too-long')");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
