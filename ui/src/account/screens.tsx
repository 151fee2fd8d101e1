// The account screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { AccountAccess } from "./AccountAccess";
import { AppLock } from "./AppLock";
import { Profile } from "./Profile";
import { startAppLockWatcher } from "./appLockWatcher";
import { SecuritySettings } from "./SecuritySettings";

export const accountRegistry: ScreenRegistry = emptyRegistry();
accountRegistry.screens.AppLock = () => <AppLock />;
accountRegistry.screens.AccountAccess = ({ route }) => <AccountAccess route={route} />;
accountRegistry.screens.Profile = () => <Profile />;
accountRegistry.screens.Security = () => <SecuritySettings />;
accountRegistry.screens.BrevantaSecuritySettings = () => <SecuritySettings />;


startAppLockWatcher();
