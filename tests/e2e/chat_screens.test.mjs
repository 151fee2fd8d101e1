// The chat home, the chat screen and the Threads tab as a person sees them, with no cloud: a chat
// reopened after a restart from the continue card and from the Threads tab, text that looks like
// markup shown as typed, the composer and the Threads tab used with real keys, a rename and a
// delete followed through every list on screen. One window serves every case (one restart).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { AppSession, artifact, click, ensureDisplay, IVRA_BIN, makeDataDir, removeDataDir, result, sleep, stopDisplay, typeInto } from "./harness.mjs";


const shownThread = "(document.querySelector('[data-thread-id]')?.dataset.threadId || null)";
const bubbles = (app) =>
  app.script("return [...document.querySelectorAll('.ivra-chat-bubble')].map((b) => ({ role: b.dataset.role, text: b.textContent }))");
const countOf = (role) => `document.querySelectorAll('.ivra-chat-bubble[data-role=${role}]').length`;
const threadRows = "[...document.querySelectorAll('[data-threads-tab] [data-thread]')].map((row) => row.dataset.thread)";
const rowTitle = (app, id) => app.script("return document.querySelector(`[data-thread=\"${arguments[0]}\"] .ivra-thread-title`)?.textContent ?? null", [id]);
const composerValue = "document.querySelector('.ivra-chat-input').value";
const menuOpen = "!!document.querySelector('[role=menu]')";

// What has the focus, and whether a person can see it: an outline or a shadow that is drawn.
const focusState = `const el = document.activeElement;
  if (!el || el === document.body) return null;
  const style = getComputedStyle(el);
  const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 && style.outlineColor !== 'rgba(0, 0, 0, 0)';
  return {
    what: el.classList.contains('ivra-thread-open') ? 'open'
      : el.classList.contains('ivra-chat-input') ? 'composer'
      : el.classList.contains('ivra-chat-bubble') ? 'bubble'
      : el.dataset.action ?? el.dataset.filter ?? el.dataset.button ?? el.tagName.toLowerCase(),
    thread: el.closest('[data-thread]')?.dataset.thread ?? null,
    ring: outline || style.boxShadow !== 'none',
  };`;

// A full load of the application's start page: the main tabs on the Chat tab, every list read anew.
async function goHome(app) {
  await app.script("window.__leaving = true; window.location.href = 'ivra://app/'");
  await app.waitFor("return !window.__leaving && document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
}

async function openThreadsTab(app) {
  await click(app, "[data-tab=Threads]");
  await app.waitFor("return !!document.querySelector('[data-threads-tab]')");
}

async function openTopic(app, key) {
  await click(app, `[data-topic=${key}]`);
  const id = await app.waitFor(`return ${shownThread}`);
  await app.waitFor(`return ${countOf("assistant")} >= 1`);
  return id;
}

// Presses Enter in the composer and waits for Ivra's answer.
async function sendWithEnter(app) {
  const before = await app.script(`return ${countOf("assistant")}`);
  await app.keys("Enter");
  await app.waitFor(`return ${countOf("assistant")} > arguments[0]`, { args: [before] });
  await app.waitFor("return !document.querySelector('.ivra-chat-typing')");
}

// A thread made through the core, as another screen would have left it; the next full load shows it.
async function seedThread(app, topicKey, message) {
  const route = await result(app, "conversation.openIvraTopic", [topicKey, {}]);
  await result(app, "conversation.openIvraChatThread", [route]);
  if (message) await result(app, "conversation.sendMessage", [route.uuid, message, { topicKey, topicTitle: route.topicTitle }]);
  return route.uuid;
}

describe("the chat home, the chat screen and the Threads tab", () => {
  let dataDir;
  let app;

  before(async () => {
    await ensureDisplay({ privateServer: true });
    dataDir = makeDataDir();
    const run = spawnSync(IVRA_BIN, ["call", "store.setItem", JSON.stringify(["bj.onboarding.completed", "1"])], {
      env: { ...process.env, IVRA_DATA_DIR: dataDir },
      encoding: "utf8",
    });
    assert.equal(run.status, 0, run.stderr);
    app = await AppSession.start({ dataDir });
    await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
  });

  after(async () => {
    await app?.stop();
    if (dataDir) removeDataDir(dataDir);
    stopDisplay();
  });

  test("a topic's exchange gets the local reply and is reopened after a restart from the continue card and the Threads tab", async () => {
    await goHome(app);
    const threadId = await openTopic(app, "mood");
    const title = await app.script("return document.querySelector('.ivra-chat-header h1').textContent");
    const line = "I snapped at my brother this morning and feel awful";
    await typeInto(app, ".ivra-chat-input", line);
    await sendWithEnter(app);

    const shown = await bubbles(app);
    assert.deepEqual(shown.map((bubble) => bubble.role), ["assistant", "user", "assistant"]);
    assert.equal(shown[1].text, line);
    // No cloud is set up, so Ivra answers with the topic's own local text.
    const fallback = await result(app, "conversation.buildLocalizedIvraUnavailableFallback", ["mood", title]);
    assert.ok(fallback.length > 0);
    assert.ok(shown[2].text.startsWith(fallback), `${JSON.stringify(shown[2].text)} starts with ${JSON.stringify(fallback)}`);

    await app.stop();
    app = await AppSession.start({ dataDir });
    await app.waitFor("return !!document.querySelector('[data-continue-card] h2')");
    assert.equal(await app.script("return document.querySelector('[data-continue-card] h2').textContent"), title);
    await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
    await artifact(app, "chat-screens-home.png");

    // Through the continue card ...
    await click(app, "[data-action=continue-last]");
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [threadId] });
    await app.waitFor(`return ${countOf("assistant")} === 2`);
    assert.deepEqual(await bubbles(app), shown);

    // ... and through the Threads tab, the same two messages under the greeting.
    await click(app, ".ivra-chat-back");
    await openThreadsTab(app);
    await click(app, `[data-thread="${threadId}"] .ivra-thread-open`);
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [threadId] });
    await app.waitFor(`return ${countOf("assistant")} === 2`);
    assert.deepEqual(await bubbles(app), shown);
  });

  test("text that looks like markup is shown exactly as typed and never runs", async () => {
    const cases = [
      `<img src=x onerror="window.__pwned=1">`,
      "<b>bold</b>",
      "&lt;i&gt;not italic&lt;/i&gt; <script>window.__pwned=2</script>",
    ];
    await goHome(app);
    const threadId = await openTopic(app, "general");
    await app.script("document.querySelector('.ivra-chat-input').focus()");
    for (const text of cases) {
      await app.typeKeys(text);
      await app.waitFor(`return ${composerValue} === arguments[0]`, { args: [text] });
      await sendWithEnter(app);
      const own = await app.script(
        `const bubble = [...document.querySelectorAll('.ivra-chat-bubble[data-role=user]')].pop();
         return { text: bubble.textContent, elements: [...bubble.querySelectorAll('*')].map((el) => el.tagName.toLowerCase()) };`,
      );
      assert.equal(own.text, text);
      // Only the bubble's own line and run spans, nothing made from the text.
      assert.deepEqual([...new Set(own.elements)], ["span"], text);
    }
    await sleep(300);
    assert.equal(await app.script("return document.querySelectorAll('.ivra-chat-list img, .ivra-chat-list b, .ivra-chat-list i, .ivra-chat-list script').length"), 0);
    assert.equal(await app.script("return typeof window.__pwned"), "undefined");
    const stored = (await result(app, "conversation.loadThreadMessages", [threadId])).filter((message) => message.role === "user");
    assert.deepEqual(stored.map((message) => message.text), cases);
    await artifact(app, "chat-screens-conversation.png");
  });

  test("the composer works from the keyboard: Ctrl+K, Shift+Enter, Enter, and Escape closes what is open", async () => {
    await goHome(app);
    await openTopic(app, "urge_surfing");
    await app.script("document.activeElement?.blur()");
    assert.notEqual((await app.script(focusState))?.what, "composer");
    await app.keys("Control+k");
    assert.deepEqual(await app.script(focusState), { what: "composer", thread: null, ring: true });

    // Blanks are not a message.
    await app.typeKeys("   ");
    await app.keys("Enter");
    await sleep(300);
    assert.equal(await app.script(`return ${countOf("user")}`), 0);
    await app.keys("Control+a", "Backspace");

    await app.typeKeys("The urge is loud tonight");
    await app.keys("Shift+Enter");
    await app.typeKeys("but I am still here");
    assert.equal(await app.script(`return ${composerValue}`), "The urge is loud tonight\nbut I am still here");
    assert.equal(await app.script(`return ${countOf("user")}`), 0);
    await sendWithEnter(app);
    const lines = await app.script(
      "return [...document.querySelector('.ivra-chat-bubble[data-role=user]').querySelectorAll('.ivra-chat-line')].map((l) => l.textContent)",
    );
    assert.deepEqual(lines, ["The urge is loud tonight", "but I am still here"]);
    assert.equal(await app.script(`return ${composerValue}`), "");

    // The tools button sits before the composer; Enter opens the sheet, Escape closes it and the
    // focus comes back to the button.
    await app.script("document.querySelector('.ivra-chat-input').focus()");
    await app.keys("Shift+Tab");
    assert.deepEqual(await app.script(focusState), { what: "tools", thread: null, ring: true });
    await app.keys("Enter");
    await app.waitFor("return !!document.querySelector('[data-sheet=tools]') && !!document.activeElement.closest('[data-sheet=tools]')");
    await app.keys("Escape");
    await app.waitFor("return !document.querySelector('[data-sheet=tools]')");
    assert.equal((await app.script(focusState))?.what, "tools");

    // The message menu closes on Escape and gives the focus back to its message, which stays.
    await app.script(
      `const bubble = document.querySelector('.ivra-chat-bubble[data-role=user]');
       bubble.focus();
       bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 400, clientY: 300 }));`,
    );
    await app.waitFor(`return ${menuOpen} && document.activeElement.dataset.action === 'copy'`);
    const count = (await bubbles(app)).length;
    await app.keys("Escape");
    await app.waitFor(`return !${menuOpen}`);
    assert.deepEqual(await app.script(focusState), { what: "bubble", thread: null, ring: true });
    assert.equal((await bubbles(app)).length, count);
  });

  test("a rename in the Threads tab shows in its list, its search, the continue card and the chat header", async () => {
    const threadId = await seedThread(app, "heartbreak");
    await goHome(app);
    await openThreadsTab(app);
    await app.waitFor(`return (${threadRows}).includes(arguments[0])`, { args: [threadId] });
    const before = await rowTitle(app, threadId);

    await click(app, `[data-thread="${threadId}"] [data-action=rename]`);
    await app.waitFor("return document.activeElement === document.querySelector('[data-dialog=rename] input')");
    assert.equal(await app.script("return document.activeElement.value"), before);
    await app.keys("Control+a");
    await app.typeKeys("  Lisbon   and the move ");
    await app.keys("Enter");
    await app.waitFor("return !document.querySelector('[data-dialog]')");
    await app.waitFor(`return document.querySelector('[data-thread="${threadId}"] .ivra-thread-title')?.textContent === 'Lisbon and the move'`);

    await typeInto(app, ".ivra-threads-search", "LISBON");
    await app.waitFor(`const ids = ${threadRows}; return ids.length === 1 && ids[0] === arguments[0]`, { args: [threadId] });
    assert.equal(await rowTitle(app, threadId), "Lisbon and the move");

    await click(app, "[data-tab=Chat]");
    await app.waitFor("return document.querySelector('[data-continue-card] h2')?.textContent === 'Lisbon and the move'");
    await click(app, "[data-action=continue-last]");
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [threadId] });
    assert.equal(await app.script("return document.querySelector('.ivra-chat-header h1').textContent"), "Lisbon and the move");
  });

  test("the Threads tab is used with Tab, Enter and Escape, and the focus is always visible", async () => {
    await seedThread(app, "gratitude");
    await seedThread(app, "gratitude");
    await goHome(app);
    await openThreadsTab(app);
    await app.waitFor(`return (${threadRows}).length >= 2`);
    const rows = await app.script(`return ${threadRows}`);

    // The filters sit before the search field.
    await app.script("document.querySelector('.ivra-threads-search').focus()");
    assert.deepEqual(await app.script(focusState), { what: "input", thread: null, ring: true });
    await app.keys("Shift+Tab");
    assert.deepEqual(await app.script(focusState), { what: "archived", thread: null, ring: true });
    await app.keys("Enter");
    await app.waitFor("return document.querySelector('[data-filter=archived]').getAttribute('aria-selected') === 'true'");
    await app.waitFor(`return (${threadRows}).length === 0`);
    await app.keys("Shift+Tab");
    assert.deepEqual(await app.script(focusState), { what: "active", thread: null, ring: true });
    await app.keys("Enter");
    await app.waitFor(`return (${threadRows}).length === arguments[0]`, { args: [rows.length] });
    await app.keys("Tab", "Tab");
    assert.equal((await app.script(focusState))?.what, "input");

    // Every row's open, rename, archive and delete, in order, each with its ring.
    const walked = [];
    for (let step = 0; step < rows.length * 4; step++) {
      await app.keys("Tab");
      walked.push(await app.script(focusState));
    }
    assert.deepEqual(
      walked,
      rows.flatMap((thread) => ["open", "rename", "archive", "delete"].map((what) => ({ what, thread, ring: true }))),
    );

    // Rename from the keyboard: the dialog keeps the focus inside and Escape changes nothing.
    const first = rows[0];
    const title = await rowTitle(app, first);
    await app.script(`document.querySelector('[data-thread="${first}"] [data-action=rename]').focus()`);
    await app.keys("Enter");
    await app.waitFor("return document.activeElement === document.querySelector('[data-dialog=rename] input')");
    assert.equal(await app.script("return document.activeElement.value"), title);
    const cycle = [];
    for (let step = 0; step < 3; step++) {
      await app.keys("Tab");
      cycle.push(await app.script(focusState));
    }
    assert.deepEqual(cycle, [
      { what: "cancel", thread: null, ring: true },
      { what: "save", thread: null, ring: true },
      { what: "input", thread: null, ring: true },
    ]);
    await app.keys("Control+a");
    await app.typeKeys("Never saved");
    await app.keys("Escape");
    await app.waitFor("return !document.querySelector('[data-dialog]')");
    assert.deepEqual(await app.script(focusState), { what: "rename", thread: first, ring: true });
    assert.equal(await rowTitle(app, first), title);
    await artifact(app, "chat-screens-threads.png");

    // Enter on the row opens its chat.
    await app.keys("Shift+Tab");
    assert.deepEqual(await app.script(focusState), { what: "open", thread: first, ring: true });
    await app.keys("Enter");
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [first] });
  });

  test("a deleted thread leaves the Threads list, its search, the topic's Continue chat dialog and the continue card", async () => {
    const kept = await seedThread(app, "venting", "My neighbour plays drums all night");
    const doomed = await seedThread(app, "venting", "My landlord kept the whole deposit");
    await goHome(app);

    // Before: the thread is in every list.
    await click(app, "[data-topic=venting]");
    await app.waitFor("return !!document.querySelector('[data-dialog=continue-chat]')");
    const dialogRows = "return [...document.querySelectorAll('[data-dialog=continue-chat] [data-thread]')].map((row) => row.dataset.thread)";
    assert.deepEqual(await app.script(dialogRows), [doomed, kept]);
    await click(app, "[data-dialog=continue-chat] [data-button=cancel]");
    await click(app, "[data-action=continue-last]");
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [doomed] });
    await click(app, ".ivra-chat-back");
    await openThreadsTab(app);
    await typeInto(app, ".ivra-threads-search", "deposit");
    await app.waitFor(`const ids = ${threadRows}; return ids.length === 1 && ids[0] === arguments[0]`, { args: [doomed] });

    // Deleted from the search results, after the confirmation.
    const title = await rowTitle(app, doomed);
    await click(app, `[data-thread="${doomed}"] [data-action=delete]`);
    await app.waitFor("return !!document.querySelector('[data-dialog=delete]')");
    assert.ok((await app.script("return document.querySelector('[data-dialog=delete] p').textContent")).includes(`"${title}"`));
    await click(app, "[data-dialog=delete] [data-button=confirm]");
    await app.waitFor(`return (${threadRows}).length === 0 && !document.querySelector('[data-dialog]')`);

    await typeInto(app, ".ivra-threads-search", "");
    await app.waitFor(`const ids = ${threadRows}; return ids.includes(arguments[0]) && !ids.includes(arguments[1])`, {
      args: [kept, doomed],
    });
    await typeInto(app, ".ivra-threads-search", "drums");
    await app.waitFor(`const ids = ${threadRows}; return ids.length === 1 && ids[0] === arguments[0]`, { args: [kept] });
    // Nothing in this data folder is archived: a delete that only archived would show here.
    await typeInto(app, ".ivra-threads-search", "");
    await click(app, "[data-filter=archived]");
    await app.waitFor(`return (${threadRows}).length === 0`);

    // The chat home: the topic's dialog lists the other thread alone, the continue card opens it.
    await click(app, "[data-tab=Chat]");
    await click(app, "[data-topic=venting]");
    await app.waitFor("return !!document.querySelector('[data-dialog=continue-chat]')");
    assert.deepEqual(await app.script(dialogRows), [kept]);
    await click(app, "[data-dialog=continue-chat] [data-button=cancel]");
    await click(app, "[data-action=continue-last]");
    await app.waitFor(`return ${shownThread} === arguments[0]`, { args: [kept] });
  });

  test("in a venting thread the person's bubbles are red for a mostly negative text and blue otherwise", async () => {
    const id = await seedThread(app, "venting", "I am so angry and hurt, everything is bad");
    await result(app, "conversation.sendMessage", [{ threadId: id, text: "Actually I feel a bit better and hopeful now", topicKey: "venting" }]);
    await goHome(app);
    await openThreadsTab(app);
    await click(app, `[data-thread="${id}"] .ivra-thread-open`);
    const moods = await app.waitFor(`
      const own = [...document.querySelectorAll('.ivra-chat-bubble[data-role=user]')];
      if (own.length !== 2 || own.some((b) => !b.dataset.mood)) return null;
      return own.map((b) => ({ mood: b.dataset.mood, background: getComputedStyle(b).backgroundColor }));`);
    assert.deepEqual(moods, [
      { mood: "red", background: "rgb(220, 38, 38)" },
      { mood: "blue", background: "rgb(37, 99, 235)" },
    ]);
    await artifact(app, "chat-screens-venting.png");
  });

  test(
    "the keyboard's menu keys open the message menu alone, one Escape closes it and the keys keep working",
    {
      todo:
        "the page's menu now opens from Shift+F10 and the Menu key and the web view's own menu no longer " +
        "shows over it, but after these keys the window passes no key presses to the page until a click",
    },
    async () => {
      await goHome(app);
      await click(app, "[data-action=continue-last]");
      await app.waitFor(`return ${countOf("assistant")} >= 1`);
      const outcomes = {};
      for (const chord of ["Shift+F10", "ContextMenu"]) {
        try {
          await app.script("document.querySelector('.ivra-chat-bubble[data-role=assistant]').focus()");
          // The window handles these keys itself (the page may not see them released); what counts
          // is that the page's menu opens.
          await app.keys(chord).catch(() => null);
          await app.waitFor(`return ${menuOpen} && document.activeElement.dataset.action === 'copy'`, { timeout: 2000 });
          await app.keys("Escape");
          await app.waitFor(`return !${menuOpen}`, { timeout: 2000 });
          assert.equal((await app.script(focusState))?.what, "bubble");
          await app.keys("Tab");
          outcomes[chord] = "closed by one Escape";
        } catch (error) {
          outcomes[chord] = error.message.split("\n")[0];
        } finally {
          // Close whatever stayed open (a native menu takes one Escape), then a click gives the page
          // the keyboard back, so that the cases after this one start from a working window.
          for (let attempt = 0; attempt < 3; attempt++) {
            try {
              await app.keys("Escape");
              if (!(await app.script(`return ${menuOpen}`))) break;
            } catch {}
          }
          await app.clickCorner();
        }
      }
      assert.deepEqual(outcomes, { "Shift+F10": "closed by one Escape", ContextMenu: "closed by one Escape" });
    },
  );
});
