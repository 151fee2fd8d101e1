// The safety screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { CrisisSupportScreen } from "./CrisisSupportScreen";
import "./safety.css";

export const safetyRegistry: ScreenRegistry = { ...emptyRegistry(), screens: { CrisisSupport: () => <CrisisSupportScreen /> } };
