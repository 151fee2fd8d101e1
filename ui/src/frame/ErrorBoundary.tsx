import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: unknown;
  componentStack: string | null;
}

// Replaces everything below it with the error's message when a screen fails to render.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("ErrorBoundary caught:", error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? null });
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const error = this.state.error;
    const message = error instanceof Error ? error.message : String(error);
    return (
      <div role="alert" style={{ flex: 1, overflow: "auto", background: "#111", padding: 16 }}>
        <div style={{ color: "#fff", fontWeight: 800, fontSize: 18, marginBottom: 8 }}>Something went wrong</div>
        <div style={{ color: "#ddd", marginBottom: 8 }}>{message}</div>
        {this.state.componentStack && (
          <pre style={{ color: "#aaa", fontSize: 12, whiteSpace: "pre-wrap" }}>{this.state.componentStack}</pre>
        )}
      </div>
    );
  }
}
