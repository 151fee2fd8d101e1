// A reminder that fell due while Ivra was not running arrives once as a desktop notification
// through a notification service on a private session bus, and clicking it opens its thread.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { AppSession, IVRA_BIN, currentScreen, makeDataDir, removeDataDir, stopDisplay } from "./harness.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const STANDIN = join(dirname(IVRA_BIN), "ivra-test-notification-service");

function readEvents(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

async function waitForEvent(path, predicate, timeout = 20000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const found = readEvents(path).find(predicate);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no such event in ${path}: ${JSON.stringify(readEvents(path))}`);
}

// A private session bus: the test's own dbus-daemon, never the person's.
async function startBus(folder) {
  const config = join(folder, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${folder}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`,
  );
  const daemon = spawn("dbus-daemon", ["--config-file", config, "--nofork", "--print-address"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise((resolve, reject) => {
    let text = "";
    daemon.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    daemon.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { daemon, address };
}

test("a missed reminder arrives once as a desktop notification and its click opens the thread", async (t) => {
  const dataDir = makeDataDir();
  const home = join(dataDir, "home");
  mkdirSync(join(home, "config"), { recursive: true });
  mkdirSync(join(home, "share"), { recursive: true });
  const busFolder = join(dataDir, "bus");
  mkdirSync(busFolder);
  const log = join(dataDir, "notifications.jsonl");
  const { daemon, address } = await startBus(busFolder);
  const standin = spawn(STANDIN, [log], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: "inherit" });
  let app = null;
  t.after(async () => {
    if (app) await app.stop();
    standin.kill("SIGTERM");
    daemon.kill("SIGTERM");
    stopDisplay();
    removeDataDir(dataDir);
  });
  await waitForEvent(log, (event) => event.event === "ready");

  // Three hours ago, before the program was closed, a follow-up was planned for an hour later.
  const past = Date.now() - 3 * 3600 * 1000;
  const cli = (method, params) =>
    JSON.parse(
      execFileSync(IVRA_BIN, ["call", method, JSON.stringify(params)], {
        env: { ...process.env, IVRA_DATA_DIR: dataDir, IVRA_NOW: String(past), TZ: "UTC" },
      }).toString(),
    );
  cli("checkins.saveIvraNotificationSettings", [{ checkinEnabled: false, quietStartHour: 0, quietEndHour: 0 }]);
  const id = cli("checkins.scheduleIvraInactivityFollowupReminder", [
    { threadId: "thread-exams", topicTitle: "Exams", delayHours: 1 },
  ]);
  assert.equal(typeof id, "string");
  const planned = cli("checkins.listScheduledIvraNotifications", []);
  assert.equal(planned.length, 1);
  assert.equal(planned[0].title, "Back to Exams");

  app = await AppSession.start({
    dataDir,
    env: {
      DBUS_SESSION_BUS_ADDRESS: address,
      GNOTIFICATION_BACKEND: "freedesktop",
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_DATA_HOME: join(home, "share"),
    },
  });
  const shown = await waitForEvent(log, (event) => event.event === "notify");
  assert.equal(shown.summary, planned[0].title);
  assert.equal(shown.body, planned[0].body);
  assert.ok(shown.actions.includes("default"), `the notification opens something when clicked: ${shown.actions}`);
  // A window on a chosen data folder runs under its own application id (the product id with a
  // suffix per folder); the notification names that id and its desktop entry is in place.
  assert.match(shown.desktopEntry, /^app\.ivra\.desktop(\.[0-9a-f]+)?$/);
  assert.ok(existsSync(join(home, "share", "applications", `${shown.desktopEntry}.desktop`)));

  // It was handed over, so it is no longer planned, and it is shown only once.
  assert.deepEqual((await app.call("checkins.listScheduledIvraNotifications", [])).result, []);

  await app.waitFor(`return document.querySelector('[data-screen]') !== null;`);
  standin.kill("SIGUSR1");
  await waitForEvent(log, (event) => event.event === "clicked");
  await app.waitFor(`${currentScreen.replace(/^return /, "return (")}) === 'ThoughtChat';`);
  assert.equal((await app.call("store.getItem", ["ivra.chat.thread"])).result, "thread-exams");
  await sleep(1500);
  assert.equal(readEvents(log).filter((event) => event.event === "notify").length, 1, "no second notification");
});

test("the Notifications screen lists what is planned and switching a kind off cancels it", async (t) => {
  const dataDir = makeDataDir();
  const app = await AppSession.start({
    dataDir,
    env: { XDG_CONFIG_HOME: join(dataDir, "config"), XDG_DATA_HOME: join(dataDir, "share") },
  });
  t.after(async () => {
    await app.stop();
    stopDisplay();
    removeDataDir(dataDir);
  });
  await app.waitFor(`return document.querySelector('[data-screen]') !== null;`);
  const plan = async (method, params) => {
    const answer = await app.call(method, params);
    assert.equal(answer.error, undefined, JSON.stringify(answer.error));
    return answer.result;
  };
  await plan("checkins.scheduleIvraInactivityFollowupReminder", [{ threadId: "t1", topicTitle: "Exams", delayHours: 3 }]);
  await plan("checkins.scheduleIvraSmartCheckinReminder", []);
  const path = await plan("frame.buildUrlPath", ["Notifications", {}]);
  await app.script(`location.href = 'ivra://app' + arguments[0];`, [path]);
  await app.waitFor(`return document.querySelectorAll('[data-testid=scheduled-list] li').length === 2;`);
  const titles = await app.script(
    `return [...document.querySelectorAll('[data-testid=scheduled-list] li strong')].map((el) => el.textContent);`,
  );
  assert.ok(titles.includes("Back to Exams"), JSON.stringify(titles));

  await app.script(`document.querySelector('[data-testid=followup-enabled]').click();`);
  await app.waitFor(`return document.querySelectorAll('[data-testid=scheduled-list] li').length === 1;`);
  const left = await plan("checkins.listScheduledIvraNotifications", []);
  assert.deepEqual(left.map((item) => item.kind), ["ivra-checkin"]);
  const settings = await plan("checkins.loadIvraNotificationSettings", []);
  assert.equal(settings.followupEnabled, false);
});
