// Guided programs in the real window, with no cloud: a program started from the Check-ins tab runs
// in its chat thread, the first step's answer closes Day 1, and the program sheet shows it.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const pressEnter = (app, selector) =>
  app.script(
    `document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    [selector],
  );

test("a program started from the Check-ins tab closes its first day on the person's answer", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await click(app, "[data-tab=CheckIns]");
      await app.waitFor("return document.querySelectorAll('[data-program-card]').length === 13");
      assert.equal(await app.script("return document.querySelectorAll('[data-quick-card]').length"), 3);
      assert.equal(
        await app.script("return document.querySelector('[data-program-card=anxiety_reset] [data-program-status]').textContent"),
        "0/4",
      );
      await artifact(app, "checkins-tab.png");

      // The sheet of a program not started yet offers to start it.
      await click(app, "[data-program-card=anxiety_reset]");
      await app.waitFor("return !!document.querySelector('[data-program-sheet=anxiety_reset] [data-sheet-open-chat]')");
      assert.equal(await app.script("return document.querySelector('[data-sheet-open-chat]').textContent"), "Start this program");
      await click(app, "[data-sheet-open-chat]");

      // The program's thread opens with its panel on Day 1.
      await app.waitFor("return document.querySelector('[data-thread-id]')?.dataset.threadId === 'ivra-program-anxiety_reset'");
      await app.waitFor("return document.querySelector('[data-program-panel]')?.dataset.programStep === 'anxiety_reset_step_1'");
      await typeInto(app, ".ivra-chat-input", "Trigger: the budget email from my manager; body cues: tight chest, shaky hands");
      await pressEnter(app, ".ivra-chat-input");
      await app.waitFor("return document.querySelector('[data-program-panel]')?.dataset.programStep === 'anxiety_reset_step_2'", {
        timeout: 20000,
      });
      await app.waitFor(
        "return [...document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]')].some((b) => b.textContent.includes('Day 1 is complete. Day 2 starts now.'))",
      );
      assert.equal(await app.script("return document.querySelector('[data-step-counter]').textContent"), "Step 2 of 4");
      await artifact(app, "program-chat.png");

      const progress = await result(app, "programs.getIvraProgramProgress", ["anxiety_reset"]);
      assert.deepEqual(progress.completedStepIds, ["anxiety_reset_step_1"]);
      assert.deepEqual(progress.stepStates.anxiety_reset_step_1.artifacts.bodySignals, ["tight chest", "shaky hands"]);

      // Back on the Check-ins tab, the card and the sheet show the progress.
      await click(app, ".ivra-chat-back");
      await click(app, "[data-tab=CheckIns]");
      await app.waitFor(
        "return document.querySelector('[data-program-card=anxiety_reset] [data-program-status]')?.textContent === '1/4'",
      );
      assert.equal(await app.script("return document.querySelector('[data-program-card=anxiety_reset] [data-program-action]').textContent"), "Continue");
      await click(app, "[data-program-card=anxiety_reset]");
      await app.waitFor("return document.querySelector('[data-step=anxiety_reset_step_1]')?.dataset.stepChip === 'done'");
      assert.equal(await app.script("return document.querySelector('[data-step=anxiety_reset_step_2]').dataset.stepChip"), "current");
      assert.equal(await app.script("return document.querySelector('[data-current-line]').textContent"), "Day 2: Reality-check the worry");
      assert.equal(await app.script("return document.querySelector('[data-sheet-open-chat]').textContent"), "Open current step in chat");

      // Checking readiness with nothing given names what is still needed; nothing closes.
      await click(app, "[data-sheet-action=complete]");
      await app.waitFor("return !!document.querySelector('[role=alertdialog], [data-dialog=program-alert], .ivra-dialog')");
      const alertText = await app.script("return document.body.innerText");
      assert.match(alertText, /Before this step can close, still name: The worst case my mind predicts/);
      await artifact(app, "program-sheet.png");
      const after = await result(app, "programs.getIvraProgramProgress", ["anxiety_reset"]);
      assert.equal(after.completedStepIds.length, 1);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
