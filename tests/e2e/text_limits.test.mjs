// Titles and searches over their limits in the real window: the Threads tab says so, keeps every
// character and neither renames nor searches until the text is short enough.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, ensureDisplay, makeDataDir, removeDataDir, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

test("a rename and a search over their limits are held with a notice, never cut", async () => {
  await ensureDisplay({ privateServer: true });
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  core(dataDir, "conversation.sendMessage", ["t-limits", "Moving to Lisbon next month"]);
  const app = await AppSession.start({ dataDir });
  try {
    await app.waitFor("return !!document.querySelector('[data-tab=Threads]')");
    await click(app, "[data-tab=Threads]");
    await app.waitFor("return !!document.querySelector('[data-thread=\"t-limits\"]')");
    const before = await app.script("return document.querySelector('[data-thread=\"t-limits\"] .ivra-thread-title').textContent");

    await click(app, '[data-thread="t-limits"] [data-action=rename]');
    await app.waitFor("return !!document.querySelector('[data-dialog=rename] input')");
    await typeInto(app, "[data-dialog=rename] input", "L".repeat(201));
    await app.waitFor("return !!document.querySelector('[data-dialog=rename] .ivra-too-long')");
    assert.equal(
      await app.script("return document.querySelector('[data-dialog=rename] .ivra-too-long').innerText"),
      "That is too long: 201 characters, at most 200. Nothing was cut; please shorten it.",
    );
    assert.equal(await app.script("return document.querySelector('[data-dialog=rename] input').value.length"), 201);
    assert.equal(await app.script("return document.querySelector('[data-dialog=rename] [data-button=save]').disabled"), true);
    await app.keys("Enter");
    await artifact(app, "rename-too-long.png");
    // One character less is a title the core takes.
    await typeInto(app, "[data-dialog=rename] input", "L".repeat(200));
    await app.waitFor("return !document.querySelector('[data-dialog=rename] .ivra-too-long')");
    await app.keys("Enter");
    await app.waitFor("return !document.querySelector('[data-dialog]')");
    assert.notEqual(before, "L".repeat(200));
    await app.waitFor(
      "return document.querySelector('[data-thread=\"t-limits\"] .ivra-thread-title')?.textContent === arguments[0]",
      { args: ["L".repeat(200)] },
    );

    await typeInto(app, ".ivra-threads-search", "q".repeat(501));
    await app.waitFor("return !!document.querySelector('[data-threads-tab] .ivra-too-long')");
    assert.match(await app.script("return document.querySelector('[data-threads-tab] .ivra-too-long').innerText"), /501 characters, at most 500/);
    // The list is left as it was: the search did not run.
    assert.equal(await app.script("return document.querySelectorAll('[data-threads-tab] [data-thread]').length"), 1);
    await artifact(app, "search-too-long.png");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
