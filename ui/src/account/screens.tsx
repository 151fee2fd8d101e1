// The account screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { AppLock } from "./AppLock";
import { startAppLockWatcher } from "./appLockWatcher";
import { SecuritySettings } from "./SecuritySettings";

export const accountRegistry: ScreenRegistry = emptyRegistry();
accountRegistry.screens.AppLock = () => <AppLock />;
accountRegistry.screens.Security = () => <SecuritySettings />;
accountRegistry.screens.BrevantaSecuritySettings = () => <SecuritySettings />;

startAppLockWatcher();
