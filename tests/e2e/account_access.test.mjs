import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { AppSession, IVRA_BIN, artifact, click, core, currentScreen, makeDataDir, removeDataDir, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

async function startDouble() {
  const bin = join(dirname(IVRA_BIN), "ivra-cloud-double");
  const child = spawn(bin, ["--port", "0", "--project", "ivra-e2e"], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const found = text.match(/listening (http:\/\/127\.0\.0\.1:\d+)/);
      if (found) resolve(found[1]);
    });
    child.on("exit", () => reject(new Error("the cloud double stopped")));
  });
  return { url, stop: () => child.kill() };
}

const visibleText = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`;

test("sign up, log out and continue as a guest in the window", async () => {
  const cloud = await startDouble();
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const env = {
    IVRA_CLOUD_EMULATOR: cloud.url,
    IVRA_CREDENTIAL_STORE: "memory",
    IVRA_FIREBASE_API_KEY: "e2e-key",
    IVRA_FIREBASE_AUTH_DOMAIN: "ivra-e2e.local",
    IVRA_FIREBASE_PROJECT_ID: "ivra-e2e",
    IVRA_FIREBASE_APP_ID: "1:1:web:1",
  };
  const app = await AppSession.start({ dataDir, env });
  try {
    // Nobody signed in: the account screen stands in for the app, in sign-up mode.
    await app.waitFor("return document.querySelector('[data-account-access]')?.dataset.accountAccess === 'signup'");
    assert.equal(await app.script(currentScreen), null);
    assert.equal(await app.script(visibleText(".ivra-access-title")), "Bring Ivra with you");
    // Without a provider configured, only the guest button follows the e-mail one.
    assert.equal(await app.script("return document.querySelector('[data-action=google]')"), null);

    await click(app, "[data-action=show-email]");
    await app.waitFor("return !!document.querySelector('input[name=email]')");
    await typeInto(app, "input[name=email]", "  ada@example.com ");
    await typeInto(app, "input[name=password]", "1234567");
    await typeInto(app, "input[name=confirmPassword]", "1234567");
    await typeInto(app, "input[name=firstName]", "Ada");
    await typeInto(app, "input[name=lastName]", "Lovelace");
    await click(app, "[data-action=submit-email]");
    await app.waitFor(`return document.querySelector('.ivra-access-error')?.textContent === "Use at least 8 characters for your password."`);
    assert.equal((await app.call("account.getAuthState", [])).result.user, null, "nothing was sent");

    await typeInto(app, "input[name=password]", "correct horse");
    await typeInto(app, "input[name=confirmPassword]", "correct horsf");
    await click(app, "[data-action=submit-email]");
    await app.waitFor(`return document.querySelector('.ivra-access-error')?.textContent === "Passwords do not match."`);
    await typeInto(app, "input[name=confirmPassword]", "correct horse");
    await artifact(app, "account-access-sign-up.png");
    await click(app, "[data-action=submit-email]");

    // Signed in: the navigator mounts and the account is the one typed.
    await app.waitFor("return !!document.querySelector('[data-screen]')");
    const state = (await app.call("account.getAuthState", [])).result;
    assert.equal(state.user.email, "ada@example.com");
    assert.equal(state.user.displayName, "Ada Lovelace");
    assert.equal(state.user.isAnonymous, false);

    // Settings offers the profile, which shows the names typed at sign-up.
    await click(app, "[data-tab=Settings]");
    await click(app, "[data-row=account_access]");
    await app.waitFor("return document.querySelector('input[name=firstName]')?.value === 'Ada'");
    assert.equal(await app.script("return document.querySelector('input[name=lastName]').value"), "Lovelace");
    assert.equal(await app.script("return document.querySelector('[data-action=save]').disabled"), true, "nothing changed yet");
    await typeInto(app, "input[name=email]", "ada@");
    await app.waitFor("return document.querySelector('.ivra-profile-invalid')?.textContent === 'Invalid email'");
    assert.equal(await app.script("return document.querySelector('[data-action=save]').disabled"), true);
    await artifact(app, "profile.png");

    // A picture taken with the camera (a simulated one in this test) becomes the profile picture.
    await click(app, ".ivra-profile-camera");
    await click(app, "[data-action=take-photo]");
    await click(app, "[data-action=take-photo-now]");
    await app.waitFor("return !document.querySelector('[data-dialog=camera]')");
    await app.waitFor("return !!document.querySelector('.ivra-profile-picture img')");
    const pictured = (await app.call("account.loadProfile", [])).result;
    assert.ok(pictured.profile.avatarUri, "the taken picture is the profile's");
    await artifact(app, "profile-with-photo.png");
    await app.script("document.querySelector('.ivra-profile-close').click()");

    // The memory's continuity sync card: signed in, "Sync now" runs a pass and shows its upload.
    const memoryPath = (await app.call("frame.buildUrlPath", ["MemoryProfile", {}])).result;
    await app.script("window.location.assign(arguments[0])", [memoryPath]);
    await app.waitFor("return !!document.querySelector('[data-card=sync]')");
    await click(app, "[data-action=sync-now]");
    await app.waitFor("return document.querySelector('[data-sync-state]')?.dataset.syncState === 'idle' && !document.querySelector('[data-action=sync-now]').disabled");
    assert.equal(await app.script("return !!document.querySelector('[data-sync-error]')"), false);
    assert.equal(await app.script("return !!document.querySelector('[data-sync-other-account]')"), false);
    const status = (await app.call("memory.loadIvraContinuitySyncStatus", [])).result;
    assert.ok(status.lastUploadAt > 0, JSON.stringify(status));
    await artifact(app, "memory-sync-card.png");
    await app.script("window.history.back()");
    await app.waitFor("return !!document.querySelector('[data-tab=Settings]')");

    // Log out from Settings, confirmed: the account screen comes back, in sign-in mode.
    await click(app, "[data-tab=Settings]");
    await click(app, "[data-row=logout]");
    await click(app, "[data-alert-button=destructive]");
    await app.waitFor("return document.querySelector('[data-account-access]')?.dataset.accountAccess === 'signin'");
    assert.equal(await app.script(currentScreen), null);
    assert.equal(await app.script(visibleText(".ivra-access-title")), "Welcome back");
    await artifact(app, "account-access-after-log-out.png");

    // A guest gets a new, anonymous account; this device's profile stays as it was.
    await click(app, "[data-action=guest]");
    await app.waitFor("return !!document.querySelector('[data-screen]')");
    const guest = (await app.call("account.getAuthState", [])).result.user;
    assert.equal(guest.isAnonymous, true);
    assert.notEqual(guest.uid, state.user.uid);
    const profile = (await app.call("account.loadProfile", [])).result.profile;
    assert.equal(profile.firstName, "Ada");
    assert.equal(JSON.stringify(await app.call("account.getAuthState", [])).includes("double-"), false, "no token crosses the bridge");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
    cloud.stop();
  }
});
