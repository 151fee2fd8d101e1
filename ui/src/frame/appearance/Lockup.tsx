// The product's logo and lockup, and the maker's lockup. Sizes, colours and the choice between
// product and maker come from the core (frame.getLockup); this file only draws them.
import { useEffect, useState } from "react";
import { call } from "../../bridge/client";
import type { Lockup as LockupRecord } from "../../bridge/operations";
import makerLogo from "../../assets/maker-logo.svg";
import { useDarkMode, useTextSize } from "../providers";

type LogoRecord = NonNullable<LockupRecord["logo"]>;

// A speech-bubble outline with a heart at its centre; "heart-badge" draws the heart in a ring.
export function ProductLogo({ logo, variant }: { logo: LogoRecord; variant?: "heart-badge" }) {
  if (variant === "heart-badge") {
    const badge = logo.heartBadge;
    return (
      <span
        className="ivra-product-logo"
        data-logo="heart-badge"
        style={{
          width: badge.circle,
          height: badge.circle,
          borderRadius: "50%",
          border: `${badge.border}px solid ${logo.color}`,
          background: badge.fill,
          display: "inline-flex",
          alignItems: "center",
          justifyContent: "center",
          flexShrink: 0,
        }}
      >
        <i className="fa fa-heart" aria-hidden="true" style={{ fontSize: badge.heartSize, color: logo.heartColor }} />
      </span>
    );
  }
  return (
    <span
      className="ivra-product-logo"
      data-logo="bubble"
      style={{ position: "relative", width: logo.size, height: logo.size, display: "inline-flex", flexShrink: 0 }}
    >
      <i
        className="fa fa-comment-o"
        aria-hidden="true"
        style={{ fontSize: logo.size, lineHeight: `${logo.size}px`, color: logo.color, width: logo.size, textAlign: "center" }}
      />
      <i
        className="fa fa-heart"
        aria-hidden="true"
        style={{
          position: "absolute",
          left: "50%",
          top: "46%",
          transform: "translate(-50%, -50%)",
          fontSize: logo.heartSize,
          lineHeight: 1,
          color: logo.heartColor,
        }}
      />
    </span>
  );
}

export interface LockupProps {
  variant?: "default" | "launch" | "compact";
  title?: string;
  appearance?: "dark" | "light";
  // The maker's lockup only when forced; otherwise this product shows its own.
  forceMaker?: boolean;
}

function useLockup({ variant = "default", title, appearance, forceMaker = false }: LockupProps): LockupRecord | null {
  const dark = useDarkMode();
  const { scale } = useTextSize();
  const [lockup, setLockup] = useState<LockupRecord | null>(null);
  const shown = appearance ?? (dark ? "dark" : "light");
  useEffect(() => {
    let cancelled = false;
    call("frame.getLockup", { variant, appearance: shown, title, forceMaker })
      .then((value) => !cancelled && setLockup(value))
      .catch(() => {});
    return () => {
      cancelled = true;
    };
  }, [variant, shown, title, forceMaker, scale]);
  return lockup;
}

function LockupView({ lockup, label }: { lockup: LockupRecord; label: string }) {
  const style = lockup.titleStyle;
  return (
    <div
      className="ivra-lockup"
      data-lockup={lockup.kind}
      role="img"
      aria-label={label}
      style={{ gap: lockup.gap, padding: `${lockup.verticalInset}px 0` }}
    >
      {lockup.kind === "maker" && lockup.image ? (
        <img src={makerLogo} width={lockup.image.width} height={lockup.image.height} alt="" />
      ) : lockup.logo ? (
        <ProductLogo logo={lockup.logo} />
      ) : null}
      <span
        style={{
          fontWeight: Number(style.fontWeight),
          letterSpacing: style.letterSpacing,
          fontSize: style.fontSize,
          lineHeight: 1.2,
          color: style.color,
        }}
      >
        {lockup.title}
      </span>
    </div>
  );
}

// The product lockup: logo and "IVRA" (or the given title).
export function ProductLockup(props: Omit<LockupProps, "forceMaker">) {
  const lockup = useLockup({ ...props, forceMaker: false });
  return lockup ? <LockupView lockup={lockup} label={lockup.title} /> : null;
}

// The maker's lockup when `forceMaker` is set, else the product lockup.
export function MakerLockup(props: LockupProps) {
  const lockup = useLockup(props);
  return lockup ? <LockupView lockup={lockup} label={lockup.title} /> : null;
}
