import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { AppSession, IVRA_BIN, makeDataDir, removeDataDir, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

test("the first chat after onboarding opens with the confetti celebration, once", async () => {
  const dataDir = makeDataDir();
  const pairs = [
    ["bj.onboarding.completed", "1"],
    ["ivra.chat.firstChatCelebrationPending.v1", "1"],
  ];
  execFileSync(IVRA_BIN, ["call", "store.multiSet", JSON.stringify([pairs])], { env: { ...process.env, IVRA_DATA_DIR: dataDir } });
  const app = await AppSession.start({ dataDir });
  try {
    await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'MainTabs'");
    await app.script("window.location.href = 'ivra://app/chat'");
    const overlay = await app.waitFor(
      "const o = document.querySelector('.ivra-celebration'); return o ? { style: o.dataset.celebration, pieces: o.dataset.pieces } : null;",
    );
    assert.deepEqual(overlay, { style: "confetti", pieces: "120" });
    if (process.env.IVRA_E2E_ARTIFACTS) writeFileSync(`${process.env.IVRA_E2E_ARTIFACTS}/first-chat-celebration.png`, await app.screenshot());
    assert.deepEqual(await app.call("store.getItem", ["ivra.chat.firstChatCelebrationPending.v1"]), { result: null });
    // The overlay hides itself when the animation ends.
    await app.waitFor("return !document.querySelector('.ivra-celebration')", { timeout: 15000 });
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
