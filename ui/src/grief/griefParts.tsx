// Pieces the remembrance screens share: the glyph of each loss and card type, the tables the core
// answers with their texts, and the leave action of the screens.
import { useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { GriefTables } from "../bridge/operations";
import "../bridge/ops/grief";
import { useNavigation } from "../frame/navigation/navigation";

// The icon font the app ships has no glyphs under the tables' own icon names; these are the
// nearest glyphs it has.
const GLYPHS: { [type: string]: string } = {
  person: "user",
  pet: "paw",
  animal: "paw",
  home: "home",
  relationship: "chain-broken",
  pregnancy_loss: "child",
  place: "map-marker",
  life_version: "clock-o",
  other: "star-o",
  story: "book",
  trait: "star",
  phrase: "quote-left",
  sensory_detail: "leaf",
  what_i_miss: "heart-o",
  ritual: "fire",
  hard_date: "calendar",
  support_anchor: "life-ring",
  unfinished_words: "commenting-o",
  carry_forward: "arrow-right",
};

export function griefGlyph(type: string): string {
  return GLYPHS[type] ?? "circle-o";
}

// The loss and card types with their texts; null until the core answers.
export function useGriefTables(): GriefTables | null {
  const [tables, setTables] = useState<GriefTables | null>(null);
  useEffect(() => {
    let live = true;
    call("tools.getGriefRemembranceTables")
      .then((answer) => live && setTables(answer))
      .catch(() => null);
    return () => {
      live = false;
    };
  }, []);
  return tables;
}

// Back to the screen underneath, else to the grief chat when the list was opened from one, else
// to the main tabs: no remembrance screen is a dead end.
export function useGriefLeave(source: string, topicTitle: string) {
  const navigation = useNavigation();
  return () => {
    if (navigation.stack.length > 1) navigation.goBack();
    else {
      navigation.reset("MainTabs");
      if (source === "chat") navigation.navigate("ThoughtChat", { mode: "ivra", topicKey: "grief", topicTitle });
    }
  };
}

export function textParam(value: unknown): string {
  return typeof value === "string" ? value : "";
}
