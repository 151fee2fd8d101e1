// Legal documents: the desktop has no embedded document view, so the page offers to open the
// document in the default browser.
import { useRoute } from "../navigation/navigation";
import { openOutside, useLeave } from "../components/BackBar";
import { useDarkMode, useT } from "../providers";

export function WebModal() {
  const route = useRoute();
  const leave = useLeave();
  const dark = useDarkMode();
  const t = useT();
  const url = typeof route.params["url"] === "string" ? route.params["url"] : "";
  const title = typeof route.params["title"] === "string" ? route.params["title"] : "";
  return (
    <div style={{ flex: 1, display: "flex", flexDirection: "column", background: dark ? "#000" : "#fff" }}>
      <header
        style={{
          height: 60,
          padding: "0 16px",
          display: "flex",
          alignItems: "center",
          justifyContent: "space-between",
          background: dark ? "#111" : "#f5f5f5",
        }}
      >
        <span style={{ fontSize: 16, fontWeight: 600, color: dark ? "#fff" : "#111" }}>{title}</span>
        <button className="ivra-link" style={{ color: "#007AFF", fontWeight: "bold", fontSize: 16 }} onClick={leave}>
          {t("common.close")}
        </button>
      </header>
      <div className="ivra-center" style={{ flexDirection: "column", gap: 12, padding: "0 24px" }}>
        <p style={{ fontSize: 15, lineHeight: "22px", color: dark ? "#E5E7EB" : "#374151", textAlign: "center" }}>
          {t("web_modal.body")}
        </p>
        <button
          style={{ borderRadius: 12, border: "1px solid #007AFF", padding: "10px 18px", background: "transparent", color: "#007AFF" }}
          onClick={() => {
            if (url) void openOutside(url);
          }}
        >
          {t("web_modal.open")}
        </button>
      </div>
    </div>
  );
}
