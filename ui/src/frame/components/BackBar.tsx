// The back control of the frame's stack screens: back when there is a screen under this one,
// else to the main tabs, so that no screen is a dead end.
import { call } from "../../bridge/client";
import { useNavigation } from "../navigation/navigation";
import "./frameComponents.css";
import { useAppTheme, useT, useTextSize } from "../providers";

export function useLeave() {
  const navigation = useNavigation();
  return () => {
    if (navigation.stack.length > 1) navigation.goBack();
    else navigation.reset("MainTabs");
  };
}

export function BackBar({ label }: { label?: string }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const leave = useLeave();
  return (
    <button className="ivra-frame-back" data-action="back" onClick={leave} style={{ color: theme.brandForMode, fontSize: scaleFont(16) }}>
      <i className="fa fa-chevron-left" aria-hidden="true" /> {label ?? t("back")}
    </button>
  );
}

// Opens an address outside the application through the core; resolves to whether it opened.
export async function openOutside(address: string): Promise<boolean> {
  try {
    const answer = await call("frame.openOutsideAddress", address);
    return answer.opened;
  } catch {
    return false;
  }
}
