// Adding a photo note: the "Add Photo" sheet (take or upload, both through the system's file
// chooser here), then the note that says why; an empty note asks for a caption first.
import { useRef, useState } from "react";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { Sheet } from "./Sheet";

export function PhotoSourceSheet({ onClose, onPicked }: { onClose: () => void; onPicked: (file: File) => void }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const camera = useRef<HTMLInputElement>(null);
  const library = useRef<HTMLInputElement>(null);
  const picked = (files: FileList | null) => {
    const file = files?.[0];
    if (file) onPicked(file);
  };
  const option = (icon: string, label: string, action: string, input: React.RefObject<HTMLInputElement | null>) => (
    <button
      className="ivra-tool-tile"
      data-photo-source={action}
      onClick={() => input.current?.click()}
      style={{ background: theme.cardBgMuted, border: `1px solid ${theme.border}`, color: theme.textPrimary }}
    >
      <span className="ivra-tool-icon" style={{ background: theme.chipBg, color: theme.brandForMode }}>
        <i className={`fa ${icon}`} aria-hidden="true" />
      </span>
      <strong style={{ fontSize: scaleFont(15) }}>{label}</strong>
    </button>
  );
  return (
    <Sheet
      name="photo-source"
      title={t("ivra.thoughtChat.photo.sheetTitle")}
      subtitle={t("ivra.thoughtChat.photo.sheetBody")}
      closeLabel={t("ivra.thoughtChat.photo.cancel")}
      onClose={onClose}
    >
      <div className="ivra-tool-grid">
        {option("fa-camera", t("ivra.thoughtChat.photo.take"), "camera", camera)}
        {option("fa-picture-o", t("ivra.thoughtChat.photo.upload"), "library", library)}
      </div>
      <input ref={camera} type="file" accept="image/*" capture="environment" hidden data-photo-input="camera" onChange={(e) => picked(e.target.files)} />
      <input ref={library} type="file" accept="image/*" hidden data-photo-input="library" onChange={(e) => picked(e.target.files)} />
    </Sheet>
  );
}

// `initialNote` refills the note when a photo that could not be sent is offered again.
export function PhotoNoteSheet({
  preview,
  initialNote = "",
  onClose,
  onSend,
  onMissingCaption,
}: {
  preview: string;
  initialNote?: string;
  onClose: () => void;
  onSend: (note: string) => void;
  onMissingCaption: () => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [note, setNote] = useState(initialNote);
  const send = () => (note.trim() ? onSend(note.trim()) : onMissingCaption());
  return (
    <Sheet
      name="photo-note"
      title={t("ivra.thoughtChat.photo.notePrompt")}
      closeLabel={t("ivra.thoughtChat.photo.cancel")}
      onClose={onClose}
      footer={
        <>
          <button className="ivra-sheet-button" data-action="cancel" onClick={onClose} style={{ background: theme.chipBg, color: theme.chipText }}>
            {t("ivra.thoughtChat.photo.cancel")}
          </button>
          <button className="ivra-sheet-button" data-action="send" onClick={send} style={{ background: theme.brandForMode, color: theme.textOnBrand }}>
            {t("ivra.thoughtChat.photo.send")}
          </button>
        </>
      }
    >
      <img className="ivra-photo-preview" src={preview} alt="" />
      <input
        data-autofocus
        data-photo-note
        className="ivra-photo-note"
        value={note}
        placeholder={t("ivra.thoughtChat.photo.notePlaceholder")}
        aria-label={t("ivra.thoughtChat.photo.notePrompt")}
        onChange={(event) => setNote(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            send();
          }
        }}
        style={{ background: theme.cardBgMuted, color: theme.textPrimary, border: `1px solid ${theme.border}`, fontSize: scaleFont(14) }}
      />
    </Sheet>
  );
}

// The full-screen view of one photo; Escape or a click closes it.
export function PhotoViewer({ uri, onClose }: { uri: string; onClose: () => void }) {
  const t = useT();
  return (
    <div
      className="ivra-photo-viewer"
      role="dialog"
      aria-modal="true"
      aria-label={t("ivra.thoughtChat.photo.open")}
      data-photo-viewer
      onClick={onClose}
      onKeyDown={(event) => event.key === "Escape" && onClose()}
    >
      <img src={uri} alt="" />
      <button autoFocus className="ivra-photo-viewer-close" aria-label={t("ivra.thoughtChat.photo.close")} onClick={onClose}>
        <i className="fa fa-times" aria-hidden="true" />
      </button>
    </div>
  );
}
