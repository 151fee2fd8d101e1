// The app lock in the real window: a password set in Security & Privacy locks the next start, the
// lock screen refuses a wrong password and opens the tabs for the right one, and an address typed
// while locked still leads to the lock.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { AppSession, IVRA_BIN, click, currentScreen, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const PASSWORD = "Quiet-Harbour-73";
const screenIs = (name) => `return document.querySelector('[data-screen]')?.dataset.screen === ${JSON.stringify(name)}`;
const dialogTitle = "return document.querySelector('[role=alertdialog]')?.getAttribute('aria-label') ?? null";
const artifact = async (app, name) => {
  if (process.env.IVRA_E2E_ARTIFACTS) writeFileSync(`${process.env.IVRA_E2E_ARTIFACTS}/${name}.png`, await app.screenshot());
};

test("a password set in the wizard locks the next start until it is entered", async () => {
  const dataDir = makeDataDir();
  try {
    execFileSync(IVRA_BIN, ["call", "store.setItem", '["bj.onboarding.completed", "1"]'], {
      env: { ...process.env, IVRA_DATA_DIR: dataDir },
    });

    let app = await AppSession.start({ dataDir });
    try {
      await app.waitFor(screenIs("MainTabs"));
      const path = await result(app, "frame.buildUrlPath", ["BrevantaSecuritySettings", {}]);
      await app.script("window.location.replace(arguments[0])", [path]);
      await app.waitFor(screenIs("BrevantaSecuritySettings"));

      await click(app, "[data-choice=password]");
      await app.waitFor("return !!document.querySelector('input[name=new-code]')");
      // A common password cannot be chosen; a stronger one can.
      await typeInto(app, "input[name=new-code]", "password");
      await app.waitFor("return document.querySelector('[data-action=next]').disabled === true");
      await typeInto(app, "input[name=new-code]", PASSWORD);
      await click(app, "[data-action=next]");
      await app.waitFor("return !!document.querySelector('input[name=confirm-code]')");
      await typeInto(app, "input[name=confirm-code]", PASSWORD);
      await click(app, "[data-action=finish]");
      assert.equal(await app.waitFor(dialogTitle), "Password set");
      await artifact(app, "app-lock-saved");

      // Nothing of the password is kept in the store in the clear.
      const keys = await result(app, "store.getAllKeys", []);
      for (const key of keys) {
        const value = await result(app, "store.getItem", [key]);
        assert.ok(!String(value).includes(PASSWORD), `${key} holds the password`);
      }
      const state = await result(app, "account.getAppLockState", []);
      assert.equal(state.enabled, true);
      assert.equal(state.kind, "password");
    } finally {
      await app.stop();
    }

    app = await AppSession.start({ dataDir });
    try {
      await app.waitFor(screenIs("AppLock"));
      await app.waitFor("return !!document.querySelector('input[name=app-lock-password]')");
      await artifact(app, "app-lock-screen");

      // An address typed while locked leads through the start to the lock again.
      const settingsPath = await result(app, "frame.buildUrlPath", ["BrevantaSecuritySettings", {}]);
      await app.script("window.location.replace(arguments[0])", [settingsPath]);
      await app.waitFor(screenIs("AppLock"));
      assert.notEqual(await app.script(currentScreen), "BrevantaSecuritySettings");

      await app.waitFor("return !!document.querySelector('input[name=app-lock-password]')");
      await typeInto(app, "input[name=app-lock-password]", "not-the-password");
      await click(app, "[data-action=unlock]");
      assert.equal(await app.waitFor(dialogTitle), "Incorrect");
      assert.equal(await app.script(currentScreen), "AppLock");
      const attempts = await result(app, "account.getAppLockState", []);
      assert.equal(attempts.attempts, 1);
      await click(app, "[role=alertdialog] button");
      await app.waitFor("return !document.querySelector('[role=alertdialog]')");

      await typeInto(app, "input[name=app-lock-password]", PASSWORD);
      await click(app, "[data-action=unlock]");
      await app.waitFor(screenIs("MainTabs"));
      const tabs = await app.waitFor(
        "const items = [...document.querySelectorAll('[data-tab]')]; return items.length ? items.map((b) => b.dataset.tab) : null;",
      );
      assert.deepEqual(tabs, ["Chat", "CheckIns", "Threads", "Settings"]);
      assert.equal((await result(app, "account.getAppLockState", [])).attempts, 0);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
