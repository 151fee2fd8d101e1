// The self-help toolkit's view builders: the thinking-pattern cards and the emotion bars.
export interface PatternCard {
  slug: string;
  label: string;
  description: string;
  icon: string;
  color: string;
  selected: boolean;
  suggested: boolean;
  badge: string | null;
  expanded: boolean;
  explanation?: string;
}

export interface PatternCardList {
  cards: PatternCard[];
  collapsible: boolean;
  variant: string;
  variantTone: string;
}

declare module "../operations" {
  interface Operations {
  "tools.buildDistortionCardList": {
    params: [
      input: {
        slugs: string[];
        suggestedSlugs?: string[];
        selectedSlugs?: string[];
        explanationsBySlug?: { [slug: string]: Json };
        initialExpanded?: boolean;
        collapsible?: boolean;
      },
    ];
    result: PatternCardList;
  };
  }
}
export {};
