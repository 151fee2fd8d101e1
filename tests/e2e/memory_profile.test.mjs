// The memory control centre in the real window: a sensitive line waiting for approval is approved,
// a remembered line is edited, another is forgotten, and an archived line is restored; each change
// is read back from the core.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, currentScreen, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const recordOf = (meta, text) => meta.memoryRecords.find((record) => record.text === text);

test("approve, edit, forget and restore in the memory control centre", async () => {
  const dataDir = makeDataDir();
  const sensitive = "I was diagnosed with depression last year.";
  const sister = "My sister Maya lives in Vancouver.";
  const edited = "My sister Maya lives in Toronto now.";
  const running = "I run by the river every Sunday morning.";
  const archivedLine = "My grandmother taught me to bake bread.";
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const pending = core(dataDir, "memory.rememberIvraMemoryAcrossChats", [sensitive, { source: "ai", forceApproved: false }]);
  assert.equal(pending.pending, true, "the fixture needs a line waiting for approval");
  core(dataDir, "memory.rememberIvraMemoryAcrossChats", [sister, { source: "manual" }]);
  core(dataDir, "memory.rememberIvraMemoryAcrossChats", [running, { source: "manual" }]);
  const compacted = core(dataDir, "memory.compactContinuityMemoryMeta", [
    {
      memoryRecords: [0, 1, 2].map((i) => ({
        key: `archived ${i}`,
        text: i === 0 ? archivedLine : `Collects old postcards from trips number ${i}.`,
        approvalStatus: "approved",
        recordType: "general",
        source: "ai",
        updatedAt: 1700000000000 + i,
      })),
    },
    { triggerApprovedCount: 1, targetApprovedCount: 1, batchSize: 4 },
  ]);
  core(dataDir, "store.setItem", ["ivra.memory.profile.archive.v1", JSON.stringify({ chunks: compacted.archivedChunks, updatedAt: 1700000000100 })]);

  try {
    const app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return !!document.querySelector('[data-chat-home]')");
      // Open the screen by its address, as a reload on that page would.
      const path = await result(app, "frame.buildUrlPath", ["MemoryProfile", {}]);
      await app.script("window.location.assign(arguments[0])", [path]);
      await app.waitFor(`return ${currentScreen.replace(/^return /, "")} === 'MemoryProfile'`);
      await app.waitFor(`return document.querySelector('[data-pending-line]')?.dataset.pendingLine === arguments[0]`, { args: [sensitive] });
      assert.equal(await app.script("return document.querySelector('[data-pending-line]').dataset.sensitivity"), "sensitive");
      await artifact(app, "memory-profile.png");

      // Approve the sensitive line.
      await click(app, `[data-pending-line="${sensitive}"] [data-action=approve]`);
      await app.waitFor("return document.querySelector('[data-pending-count]')?.textContent === '0'");
      let meta = await result(app, "memory.loadIvraContinuityMeta", []);
      assert.equal(recordOf(meta, sensitive).approvalStatus, "approved");

      // Edit a line from the manager.
      await click(app, "[data-action=manage-memories]");
      await app.waitFor(`return !!document.querySelector(arguments[0])`, { args: [`[data-memory-line="${sister}"]`] });
      await artifact(app, "memory-manager.png");
      await click(app, `[data-memory-line="${sister}"] [data-action=edit]`);
      await app.waitFor("return !!document.querySelector('[data-dialog=memory-edit] textarea')");
      await typeInto(app, "[data-dialog=memory-edit] textarea", edited);
      await click(app, "[data-dialog=memory-edit] [data-action=save-edit]");
      await app.waitFor(`return !!document.querySelector(arguments[0])`, { args: [`[data-memory-line="${edited}"]`] });
      meta = await result(app, "memory.loadIvraContinuityMeta", []);
      assert.equal(recordOf(meta, sister), undefined);
      assert.equal(recordOf(meta, edited).approvalStatus, "approved");

      // Forget another, after the confirmation.
      await click(app, `[data-memory-line="${running}"] [data-action=forget]`);
      await app.waitFor("return !!document.querySelector('[data-dialog=forget-memory]')");
      await click(app, "[data-dialog=forget-memory] [data-button=forget]");
      await app.waitFor(`return !document.querySelector(arguments[0])`, { args: [`[data-memory-line="${running}"]`] });
      meta = await result(app, "memory.loadIvraContinuityMeta", []);
      assert.equal(recordOf(meta, running).hidden, true);
      assert.equal(meta.memoryBank.includes(running), false);

      // Restore an archived line found by searching.
      await click(app, "[data-action=manage-memories]").catch(() => null);
      await app.waitFor("return !!document.querySelector('[data-field=archived-search]')");
      await typeInto(app, "[data-field=archived-search]", "bake GRANDMOTHER");
      // Both archived lines share the chunk whose summary names both words, so both match.
      await app.waitFor(`return document.querySelectorAll('[data-archived-line]').length === 2 && !!document.querySelector(arguments[0])`, {
        args: [`[data-archived-line="${archivedLine}"]`],
      });
      await click(app, `[data-archived-line="${archivedLine}"] [data-action=restore]`);
      await app.waitFor(`return !!document.querySelector(arguments[0])`, { args: [`[data-memory-line="${archivedLine}"]`] });
      meta = await result(app, "memory.loadIvraContinuityMeta", []);
      assert.equal(recordOf(meta, archivedLine).source, "archive");
      assert.equal(recordOf(meta, archivedLine).approvalStatus, "approved");
      // The archived entry now says it is live and offers only the pin.
      await app.waitFor(`return !document.querySelector(arguments[0] + ' [data-action=restore]') && !!document.querySelector(arguments[0] + ' [data-action=pin]')`, {
        args: [`[data-archived-line="${archivedLine}"]`],
      });
      await artifact(app, "memory-manager-restored.png");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
