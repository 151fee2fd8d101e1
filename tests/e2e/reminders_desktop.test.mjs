// Keeping Ivra running for reminders, on a real display with a private session bus: closing the
// window hides it and reminders still arrive, a second start brings the window back, Quit ends the
// program; without the setting closing ends it; the Notifications switch writes and removes the
// login entry, and that entry starts Ivra on its data folder with no window but with reminders.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { AppSession, IVRA_BIN, ensureDisplay, makeDataDir, removeDataDir, sleep, stopDisplay } from "./harness.mjs";
import {
  STANDIN,
  X11,
  activateAction,
  busNameProcess,
  isRunning,
  ivraBusNames,
  readEvents,
  startBus,
  waitForEvent,
  waitUntil,
} from "./reminders_desktop_support.mjs";

after(() => stopDisplay());

const HOUR = 3600 * 1000;

// A data folder, the test's own bus with the stand-in notification service, and a home of its own
// for the desktop entries. `processes` are ended by their ids when the test ends.
async function desktop(t, { folderName = "data" } = {}) {
  const root = makeDataDir();
  const dataDir = join(root, folderName);
  const config = join(root, "config");
  const share = join(root, "share");
  for (const folder of [dataDir, config, share, join(root, "bus")]) mkdirSync(folder, { recursive: true });
  const log = join(root, "notifications.jsonl");
  const display = await ensureDisplay({ privateServer: true });
  const x = await X11.open(display);
  const { daemon, address } = await startBus(join(root, "bus"));
  const standin = spawn(STANDIN, [log], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: "inherit" });
  const processes = [];
  const env = {
    ...process.env,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: address,
    GNOTIFICATION_BACKEND: "freedesktop",
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: share,
    IVRA_NO_DIALOGS: "1",
    TZ: "UTC",
  };
  t.after(async () => {
    for (const pid of processes) if (isRunning(pid)) process.kill(pid, "SIGTERM");
    x.close();
    standin.kill("SIGTERM");
    daemon.kill("SIGTERM");
    await sleep(300);
    removeDataDir(root);
  });
  await waitForEvent(log, (event) => event.event === "ready");
  const cli = (method, params, extra = {}) =>
    JSON.parse(
      execFileSync(IVRA_BIN, ["call", method, JSON.stringify(params)], {
        env: { ...env, IVRA_DATA_DIR: dataDir, ...extra },
        encoding: "utf8",
      }),
    );
  // Ivra as a person starts it (no automation): `exited` resolves with its exit status.
  const start = (...args) => {
    const child = spawn(IVRA_BIN, args, { env: { ...env, IVRA_DATA_DIR: dataDir }, stdio: ["ignore", "ignore", "inherit"] });
    processes.push(child.pid);
    child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    return child;
  };
  // A follow-up for thread "t-exams" that falls due `seconds` from now (quiet hours off).
  const planFollowupIn = (seconds) => {
    cli("checkins.saveIvraNotificationSettings", [{ checkinEnabled: false, quietStartHour: 0, quietEndHour: 0 }]);
    const plannedAt = Date.now() + seconds * 1000 - HOUR;
    cli("checkins.scheduleIvraInactivityFollowupReminder", [{ threadId: "t-exams", topicTitle: "Exams", delayHours: 1 }], {
      IVRA_NOW: String(plannedAt),
    });
    const [planned] = cli("checkins.listScheduledIvraNotifications", []);
    assert.ok(Math.abs(planned.scheduledFor - (plannedAt + HOUR)) < 1000);
    return planned;
  };
  return { root, dataDir, config, share, log, x, address, env, cli, start, processes, planFollowupIn, standin };
}

const notifications = (log) => readEvents(log).filter((event) => event.event === "notify");

test("kept running: closing hides the window, a reminder still arrives, a second start shows it, Quit ends it", async (t) => {
  const d = await desktop(t);
  d.cli("checkins.saveIvraDesktopReminderOptions", [{ keepRunning: true }]);
  const planned = d.planFollowupIn(25);

  const first = d.start();
  await waitUntil(() => d.x.shows(first.pid), "the window is shown", 30000);
  await d.x.closeWindowsOf(first.pid);
  await waitUntil(async () => !(await d.x.shows(first.pid)), "the closed window is hidden");
  await sleep(1000);
  assert.equal(first.exitCode, null, "closing the window did not end the program");
  assert.equal(notifications(d.log).length, 0, "nothing was due yet");

  // Hidden, it still hands the reminder to the desktop when it falls due.
  const shown = await waitForEvent(d.log, (event) => event.event === "notify", 60000);
  assert.equal(shown.summary, planned.title);
  assert.equal(shown.body, planned.body);
  assert.equal(await d.x.shows(first.pid), false, "the reminder did not bring the window up");

  // A second start hands over to the running one and ends; the hidden window comes back. It shows
  // no reminder itself, not even one already due (its click would be lost when it ends).
  d.cli("checkins.scheduleIvraInactivityFollowupReminder", [{ threadId: "t-sleep", topicTitle: "Sleep", delayHours: 1 }], {
    IVRA_NOW: String(Date.now() - 2 * HOUR),
  });
  const second = d.start();
  assert.equal(await second.exited, 0);
  await waitUntil(() => d.x.shows(first.pid), "the hidden window is shown again");
  assert.equal(first.exitCode, null);
  await sleep(2000);
  assert.equal(notifications(d.log).length, 1, "the second start showed no reminder of its own");

  // Quit, as the desktop activates it, ends the program even with the setting on.
  const [busName] = ivraBusNames(d.address);
  assert.equal(busNameProcess(d.address, busName), first.pid);
  activateAction(d.address, busName, "quit");
  assert.equal(await first.exited, 0);
});

test("not kept running: closing the window ends the program", async (t) => {
  const d = await desktop(t);
  const app = d.start();
  await waitUntil(() => d.x.shows(app.pid), "the window is shown", 30000);
  await d.x.closeWindowsOf(app.pid);
  const status = await Promise.race([app.exited, sleep(15000).then(() => "still running")]);
  assert.equal(status, 0);
});

test("the switch writes and removes the login entry, which starts Ivra hidden on its folder with reminders", async (t) => {
  // A folder name that the entry's command line must quote.
  const d = await desktop(t, { folderName: "my data $HOME 100%" });
  const app = await AppSession.start({ dataDir: d.dataDir, env: d.env });
  let stopped = false;
  t.after(async () => {
    if (!stopped) await app.stop();
  });
  await app.waitFor(`return document.querySelector('[data-screen]') !== null;`);
  const path = (await app.call("frame.buildUrlPath", ["Notifications", {}])).result;
  await app.script(`location.href = 'ivra://app' + arguments[0];`, [path]);
  const toggle = `document.querySelector('[data-testid=keep-running]')`;
  await app.waitFor(`return !!${toggle} && !${toggle}.disabled;`);
  const autostart = join(d.config, "autostart");
  const entryOf = () => (existsSync(autostart) ? execFileSync("ls", [autostart], { encoding: "utf8" }).trim() : "");

  for (const [on, name] of [[true, "on"], [false, "off"], [true, "on again"]]) {
    await app.script(`${toggle}.click();`);
    await waitUntil(() => (entryOf() !== "") === on, `the login entry follows the switch (${name})`, 10000);
    assert.equal((await app.call("checkins.loadIvraDesktopReminderOptions", [])).result.keepRunning, on);
    await app.waitFor(`return ${toggle}.checked === ${on};`);
  }
  const [file] = entryOf().split("\n");
  assert.match(file, /^app\.ivra\.desktop(\.[0-9a-z]+)?\.desktop$/);
  const entry = readFileSync(join(autostart, file), "utf8");
  assert.match(entry, /^Exec=.*--hidden$/m);
  await app.stop();
  stopped = true;

  // The desktop starts the entry at login: no window, and the reminder still arrives.
  const planned = d.planFollowupIn(20);
  const { IVRA_DATA_DIR: _ignored, ...loginEnv } = d.env;
  // The launched program must not hold this test's output pipes open.
  execFileSync("gio", ["launch", join(autostart, file)], { env: loginEnv, stdio: "ignore", timeout: 20000 });
  const busName = await waitUntil(() => ivraBusNames(d.address)[0], "Ivra registers on the bus", 30000);
  const pid = busNameProcess(d.address, busName);
  d.processes.push(pid);
  const shown = await waitForEvent(d.log, (event) => event.event === "notify", 60000);
  assert.equal(shown.summary, planned.title, "the reminder of this data folder arrived");
  assert.equal(await d.x.shows(pid), false, "started hidden, no window is shown");

  // Clicking the reminder brings the window up.
  d.standin.kill("SIGUSR1");
  await waitForEvent(d.log, (event) => event.event === "clicked");
  await waitUntil(() => d.x.shows(pid), "the clicked reminder shows the window", 20000);
  activateAction(d.address, busName, "quit");
  await waitUntil(() => !isRunning(pid), "Quit ends the program");
});
