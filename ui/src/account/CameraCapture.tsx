// Takes a picture with the computer's camera: a live preview, "Take Photo" and "Cancel". The
// camera is asked for when the preview opens and released when it closes; a refusal (or no
// camera at all) is reported through `onRefused`.
import { useEffect, useRef, useState } from "react";
import { useT } from "../frame/providers";

const SQUARE_MAX = 1024;

// The centre square of a picture (at most 1024 wide) as a JPEG data address, quality 0.85.
export function squareJpegOf(source: CanvasImageSource, width: number, height: number): string {
  const side = Math.min(width, height);
  if (side <= 0) throw new Error("no picture yet");
  const out = Math.min(side, SQUARE_MAX);
  const canvas = document.createElement("canvas");
  canvas.width = out;
  canvas.height = out;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no canvas");
  context.drawImage(source, (width - side) / 2, (height - side) / 2, side, side, 0, 0, out, out);
  return canvas.toDataURL("image/jpeg", 0.85);
}

export function CameraCapture(props: { onTaken: (dataUrl: string) => void; onRefused: () => void; onClose: () => void }) {
  const t = useT();
  const video = useRef<HTMLVideoElement>(null);
  const [ready, setReady] = useState(false);
  const { onRefused } = props;

  useEffect(() => {
    let stream: MediaStream | null = null;
    let closed = false;
    const media = navigator.mediaDevices;
    if (!media?.getUserMedia) {
      onRefused();
      return;
    }
    media.getUserMedia({ video: true, audio: false }).then(
      (opened) => {
        if (closed) {
          opened.getTracks().forEach((track) => track.stop());
          return;
        }
        stream = opened;
        if (video.current) {
          video.current.srcObject = opened;
          void video.current.play().catch(() => undefined);
        }
      },
      () => !closed && onRefused(),
    );
    return () => {
      closed = true;
      stream?.getTracks().forEach((track) => track.stop());
    };
  }, [onRefused]);

  const take = () => {
    if (!video.current) return;
    try {
      props.onTaken(squareJpegOf(video.current, video.current.videoWidth, video.current.videoHeight));
    } catch {
      // No frame has arrived yet: the button stays until one has.
    }
  };

  return (
    <div className="ivra-profile-overlay" role="dialog" aria-modal="true" aria-label={t("profile.take_photo")} data-dialog="camera">
      <video
        ref={video}
        className="ivra-profile-camera-preview"
        muted
        playsInline
        onLoadedData={() => setReady(true)}
      />
      <div className="ivra-profile-overlay-actions">
        <button type="button" data-action="take-photo-now" disabled={!ready} onClick={take}>
          {t("profile.take_photo")}
        </button>
        <button type="button" onClick={props.onClose}>
          {t("profile.cancel")}
        </button>
      </div>
    </div>
  );
}
