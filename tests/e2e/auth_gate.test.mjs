import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { AppSession, IVRA_BIN, currentScreen, makeDataDir, removeDataDir, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

// The local cloud double on a free loopback port.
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

test("with a cloud configured, nobody signed in sees the account screen; a guest gets the app", async () => {
  const cloud = await startDouble();
  const dataDir = makeDataDir();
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
    await app.waitFor("return !!document.querySelector('[data-account-access]')");
    assert.equal(await app.script(currentScreen), null, "no navigator while signed out");

    const signedIn = await app.call("account.signInAnonymously", []);
    assert.equal(signedIn.error, undefined, JSON.stringify(signedIn));
    // The sign-in event reaches the page and the navigator mounts through the launch screen.
    await app.waitFor("return ['Launch', 'Onboarding'].includes(document.querySelector('[data-screen]')?.dataset.screen)");
    const state = await app.call("account.getAuthState", []);
    assert.equal(state.result.user.isAnonymous, true);
    assert.equal(JSON.stringify(state).includes("Token"), false, "no token crosses the bridge");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
    cloud.stop();
  }
});
