// The message menu of a long press: Copy and Delete, 220 wide, above the finger when there is room.
import { useEffect, useRef } from "react";
import { useAppTheme, useT } from "../../frame/providers";

export const MENU_WIDTH = 220;
const MENU_HEIGHT = 96;

export function MessageMenu({
  x,
  y,
  onCopy,
  onDelete,
  onClose,
}: {
  x: number;
  y: number;
  onCopy: () => void;
  onDelete: () => void;
  onClose: () => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    first.current?.focus();
  }, []);
  const left = Math.max(8, Math.min(x - MENU_WIDTH / 2, window.innerWidth - MENU_WIDTH - 8));
  const top = y - MENU_HEIGHT - 8 >= 8 ? y - MENU_HEIGHT - 8 : Math.min(y + 8, window.innerHeight - MENU_HEIGHT - 8);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onClose();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const items = [...(event.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>("[role=menuitem]")];
      const at = items.indexOf(document.activeElement as HTMLButtonElement);
      items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    }
  };
  return (
    <div className="ivra-chat-menu-backdrop" onClick={onClose}>
      <div
        role="menu"
        className="ivra-chat-menu"
        style={{ left, top, width: MENU_WIDTH, background: theme.cardBgElevated, border: `1px solid ${theme.border}` }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={onKeyDown}
      >
        <button ref={first} role="menuitem" data-action="copy" style={{ color: theme.textPrimary }} onClick={onCopy}>
          {t("ivra.thoughtChat.menu.copy")}
        </button>
        <button role="menuitem" data-action="delete" style={{ color: "#DC2626" }} onClick={onDelete}>
          {t("ivra.thoughtChat.menu.delete")}
        </button>
      </div>
    </div>
  );
}
