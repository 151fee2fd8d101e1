// The chat screen's tools in the real window, with no cloud: the context sheet and the reply tone
// survive a restart, a photo note is stored in the data folder and shown again after a restart,
// "What Ivra remembers" remembers and forgets a line, the "Continue chat" dialog opens earlier
// threads, and a structured topic shows its session card and takes a chip as the answer.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, sleep, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const storeItem = (app, key) => result(app, "store.getItem", [key]);
const threadIdShown = "return document.querySelector('[data-thread-id]')?.dataset.threadId || null";

async function sendText(app, text) {
  const before = await app.script("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length");
  await typeInto(app, ".ivra-chat-input", text);
  await app.script(
    `document.querySelector('.ivra-chat-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
  );
  await app.waitFor(`return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length > arguments[0]`, { args: [before] });
  await app.waitFor("return !document.querySelector('.ivra-chat-typing')");
}

test("tools, context, photo notes and the memory panel work and survive a restart", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const line = "My sister is moving to Lisbon next month";
  try {
    let app = await AppSession.start({ dataDir });
    let threadId;
    let photoUri;
    try {
      await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
      await click(app, "[data-topic=mood]");
      await app.waitFor(threadIdShown);
      threadId = await app.script(threadIdShown);
      await sendText(app, line);

      // The tools sheet: Escape closes it; with no cloud, Translate adds nothing and says so.
      await click(app, "[data-action=tools]");
      await app.waitFor("return !!document.querySelector('[data-sheet=tools]')");
      await artifact(app, "chat-tools-sheet.png");
      await app.script(
        "document.querySelector('[data-sheet=tools]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))",
      );
      await app.waitFor("return !document.querySelector('[data-sheet=tools]')");
      await click(app, "[data-action=tools]");
      await click(app, "[data-tone=calm]");
      await app.waitFor("return document.querySelector('[data-tone=calm]').getAttribute('aria-checked') === 'true'");
      assert.equal(await storeItem(app, "chat.tone"), "calm");
      const countBefore = (await result(app, "conversation.loadThreadMessages", [threadId])).length;
      await click(app, "[data-tool=translate]");
      await app.waitFor("return document.querySelector('[data-toast-text]')?.textContent.includes('not set up')");
      assert.equal((await result(app, "conversation.loadThreadMessages", [threadId])).length, countBefore);

      // The context sheet: recent updates, a preset, a slider, a boundary and the prompt.
      await click(app, "[data-action=tools]");
      await click(app, "[data-tool=context]");
      await app.waitFor("return !!document.querySelector('[data-sheet=context]')");
      const updates = await app.script("return [...document.querySelectorAll('[data-recent-updates] li')].map((li) => li.textContent)");
      assert.deepEqual(updates, [line]);
      await click(app, "[data-preset=direct]");
      await app.script(
        `const input = document.querySelector('[data-slider=warmth] input');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '62');
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
      );
      await app.waitFor("return !!document.querySelector('[data-preset=custom]')");
      await click(app, "[data-boundary=no_advice]");
      await typeInto(app, "[data-context-notes]", "Keep it warm and brief.");
      await artifact(app, "chat-context-sheet.png");
      await click(app, "[data-sheet=context] [data-action=save]");
      await app.waitFor("return !document.querySelector('[data-sheet=context]')");
      assert.equal(await storeItem(app, "ivra.chat.context"), "Keep it warm and brief.");
      assert.deepEqual(JSON.parse(await storeItem(app, "ivra.chat.boundaries")), ["no_advice"]);
      assert.deepEqual(JSON.parse(await storeItem(app, "ivra.chat.persona")), {
        preset: "custom",
        sliders: { warmth: 62, directness: 85, structure: 70, brevity: 75 },
      });

      // A photo note: a 2000-pixel-wide picture is stored 1024 wide; an empty note asks for a caption.
      await click(app, "[data-action=tools]");
      await click(app, "[data-tool=photo]");
      await app.waitFor("return !!document.querySelector('[data-sheet=photo-source]')");
      await app.evaluate(`
        const canvas = document.createElement('canvas');
        canvas.width = 2000; canvas.height = 1000;
        const context = canvas.getContext('2d');
        context.fillStyle = '#3b82f6'; context.fillRect(0, 0, 2000, 1000);
        context.fillStyle = '#f59e0b'; context.fillRect(500, 250, 1000, 500);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
        const transfer = new DataTransfer();
        transfer.items.add(new File([blob], 'sunset.png', { type: 'image/png' }));
        const input = document.querySelector('[data-photo-input=library]');
        input.files = transfer.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));`);
      await app.waitFor("return !!document.querySelector('[data-sheet=photo-note]')");
      await click(app, "[data-sheet=photo-note] [data-action=send]");
      await app.waitFor("return document.querySelector('[data-dialog=alert] h2')?.textContent === 'Add a caption'");
      await click(app, "[data-dialog=alert] [data-button=ok]");
      await typeInto(app, "[data-photo-note]", "Evidence that I finished the garden");
      await click(app, "[data-sheet=photo-note] [data-action=send]");
      await app.waitFor("const img = document.querySelector('.ivra-chat-photo'); return !!img && img.complete && img.naturalWidth > 0");
      await app.waitFor("return !document.querySelector('.ivra-chat-typing')");
      const stored = await result(app, "conversation.loadThreadMessages", [threadId]);
      const photoMessage = stored.find((message) => message.imageUri);
      assert.ok(photoMessage, "the photo message is stored");
      assert.equal(photoMessage.text, "Evidence that I finished the garden");
      photoUri = photoMessage.imageUri;
      assert.match(photoUri, /^ivra:\/\/app\/photos\/photo-\d+-[0-9a-z]+\.jpg$/);
      const name = photoUri.split("/").pop();
      assert.ok(existsSync(join(dataDir, "photos", name)));
      assert.equal(await app.script("return document.querySelector('.ivra-chat-photo').naturalWidth"), 1024);
      // The route serves nothing but stored photos.
      const refused = await app.evaluate(`
        const answers = [];
        for (const path of ['photos/../ivra.db', 'photos/photo-1-nothere.jpg', 'photos/%2e%2e%2fivra.db']) {
          try { const r = await fetch('ivra://app/' + path); answers.push(r.headers.get('content-type') === 'image/jpeg'); }
          catch { answers.push(false); }
        }
        return answers;`);
      assert.deepEqual(refused, [false, false, false]);
      // The viewer opens from the photo and closes with its button.
      await click(app, "[data-photo]");
      await app.waitFor("return !!document.querySelector('[data-photo-viewer]')");
      await click(app, ".ivra-photo-viewer-close");

      // "What Ivra remembers": the thread line is remembered across chats, then forgotten here.
      await app.waitFor("return !!document.querySelector('[data-memory-panel]')");
      await click(app, "[data-action=toggle-memory]");
      const item = `[data-memory-item="${line}"]`;
      await app.waitFor(`return !!document.querySelector(arguments[0])`, { args: [item] });
      await artifact(app, "chat-memory-panel.png");
      await click(app, `${item} [data-memory-action=remember]`);
      await app.waitFor("return document.querySelector('[data-toast-text]')?.textContent.startsWith('Remembered across chats: ')");
      let meta = await result(app, "memory.loadIvraContinuityMeta", []);
      const remembered = meta.memoryRecords.find((record) => record.text === line);
      assert.ok(remembered && remembered.approvalStatus === "approved" && remembered.hidden === false);
      await click(app, `${item}[data-scope=thread] [data-memory-action=forget]`);
      await app.waitFor("return !!document.querySelector('[data-dialog=forget-memory]')");
      await click(app, "[data-dialog=forget-memory] [data-button=forget]");
      await app.waitFor(`return !document.querySelector(arguments[0])`, { args: [item] });
      // Forget reaches everywhere: the shared record is hidden and the chat's note is gone.
      meta = await result(app, "memory.loadIvraContinuityMeta", []);
      assert.equal(meta.memoryRecords.find((record) => record.text === line)?.hidden, true);
      const vault = JSON.parse((await storeItem(app, "bj.memory.vault.v1")) ?? "[]");
      assert.equal(vault.some((note) => note.text === line), false);
    } finally {
      await app.stop();
    }

    // After a restart: the same thread shows the photo again and the sheets hold what was saved.
    app = await AppSession.start({ dataDir });
    try {
      await click(app, "[data-action=continue-last]");
      await app.waitFor(`return document.querySelector('[data-thread-id]')?.dataset.threadId === arguments[0]`, { args: [threadId] });
      await app.waitFor(
        "const img = document.querySelector('.ivra-chat-photo'); return !!img && img.complete && img.naturalWidth === 1024 && img.getAttribute('src') === arguments[0]",
        { args: [photoUri] },
      );
      await click(app, "[data-action=tools]");
      await app.waitFor("return document.querySelector('[data-tone=calm]')?.getAttribute('aria-checked') === 'true'");
      await click(app, "[data-tool=context]");
      await app.waitFor("return !!document.querySelector('[data-sheet=context]')");
      assert.equal(await app.script("return document.querySelector('[data-context-notes]').value"), "Keep it warm and brief.");
      assert.equal(await app.script("return document.querySelector('[data-slider=warmth] input').value"), "62");
      assert.equal(await app.script("return document.querySelector('[data-boundary=no_advice]').getAttribute('aria-pressed')"), "true");
      assert.ok(await app.script("return !!document.querySelector('[data-preset=custom]')"));
      // The forgotten line stays out of the panel.
      await click(app, "[data-sheet=context] [data-action=cancel]");
      await app.waitFor("return !!document.querySelector('[data-memory-panel]')");
      await click(app, "[data-action=toggle-memory]");
      await sleep(300);
      assert.equal(await app.script("return !!document.querySelector(arguments[0])", [`[data-memory-item="${line}"]`]), false);
    } finally {
      await app.stop();
    }
    assert.equal(readdirSync(join(dataDir, "photos")).filter((file) => file.endsWith(".tmp")).length, 0);
  } finally {
    removeDataDir(dataDir);
  }
});

test("the Continue chat dialog opens an earlier thread or starts a new one", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const first = core(dataDir, "conversation.openIvraTopic", ["mood", {}]);
  core(dataDir, "conversation.openIvraChatThread", [first]);
  const second = core(dataDir, "conversation.openIvraTopic", ["mood", {}]);
  core(dataDir, "conversation.openIvraChatThread", [second]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await click(app, "[data-topic=mood]");
      await app.waitFor("return !!document.querySelector('[data-dialog=continue-chat]')");
      const rows = await app.script("return [...document.querySelectorAll('[data-dialog=continue-chat] [data-thread]')].map((row) => row.dataset.thread)");
      assert.deepEqual(rows, [second.uuid, first.uuid]);
      assert.match(await app.script("return document.querySelector('[data-dialog=continue-chat] p').textContent"), /You have 2 previous chats here\./);
      assert.match(await app.script("return document.querySelector('[data-dialog=continue-chat] [data-thread]').textContent"), /^Most recent/);
      await click(app, `[data-dialog=continue-chat] [data-thread="${first.uuid}"]`);
      await app.waitFor(`return document.querySelector('[data-thread-id]')?.dataset.threadId === arguments[0]`, { args: [first.uuid] });

      await click(app, ".ivra-chat-back");
      await click(app, "[data-topic=mood]");
      await click(app, "[data-dialog=continue-chat] [data-button=start-new]");
      await app.waitFor(`const id = document.querySelector('[data-thread-id]')?.dataset.threadId; return !!id && id !== arguments[0] && id !== arguments[1]`, {
        args: [first.uuid, second.uuid],
      });
      const moods = (await result(app, "conversation.readThreadIndex", [])).filter((entry) => entry.topicKey === "mood");
      assert.equal(moods.length, 3);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});

test("a structured topic shows its session card and takes a chip as the answer", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  // The sleep topic is listed on the chat home as its guided mode, which sends a first message;
  // this thread starts bare, as the topic itself opens it, and is reached from the Threads tab.
  const route = core(dataDir, "conversation.openIvraTopic", ["sleep", {}]);
  core(dataDir, "conversation.openIvraChatThread", [route]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await click(app, "[data-tab=Threads]");
      await click(app, `[data-thread="${route.uuid}"] .ivra-thread-open`);
      await app.waitFor("return !!document.querySelector('[data-session-card]')");
      const header = () => app.script("return document.querySelector('[data-session-stage]').textContent.trim()");
      assert.equal(await app.script("return document.querySelector('[data-session-card] strong').textContent"), "Night Wind-down Reset");
      assert.equal(await header(), "Unload the loop 1/5");
      // The first opening shows the card expanded; the chips wait behind "Show".
      assert.equal(await app.script("return document.querySelector('[data-action=toggle-session]').getAttribute('aria-expanded')"), "true");
      await click(app, "[data-action=toggle-chips]");
      await app.waitFor("return document.querySelectorAll('[data-session-chips] [data-chip]').length === 3");
      const chip = await app.script("return document.querySelector('[data-session-chips] [data-chip]').dataset.chip");
      assert.equal(chip, "My mind will not shut off");
      await click(app, `[data-chip="${chip}"]`);
      await app.waitFor("return !document.querySelector('.ivra-chat-typing') && document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length === 2");
      await app.waitFor("return document.querySelector('[data-session-stage]').textContent.trim() === 'Body reset 2/5'");
      const threadId = await app.script(threadIdShown);
      const stored = await result(app, "conversation.loadThreadMessages", [threadId]);
      assert.deepEqual(stored.filter((m) => m.role === "user").map((m) => m.text), [chip]);
      await app.waitFor("return [...document.querySelectorAll('[data-session-chips] [data-chip]')].some((b) => b.dataset.chip === 'Help my body slow down')");
      await artifact(app, "chat-structured-session.png");
      // Collapsing is remembered for the thread.
      await click(app, "[data-action=toggle-session]");
      await app.waitFor("return document.querySelector('[data-action=toggle-session]').getAttribute('aria-expanded') === 'false'");
      const prefs = JSON.parse(await storeItem(app, `thought_chat:${threadId}:sleepCardPrefs`));
      assert.equal(prefs.collapsed, true);
      assert.equal(prefs.manual, true);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
