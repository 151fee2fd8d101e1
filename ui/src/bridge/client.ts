// The one way the page talks to the core: POST ivra://app/rpc with {method, params}. Screens call
// `call("area.operation", ...args)`; events from the core arrive through `onCoreEvent`.
import type { Json, Method, Params, ResultOf } from "./operations";

export const RPC_URL = "ivra://app/rpc";

export class BridgeError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "BridgeError";
  }
}

type Envelope = { result: Json } | { error: { code: string; message: string } };

export async function call<M extends Method>(method: M, ...params: Params<M>): Promise<ResultOf<M>> {
  let response: Response;
  try {
    response = await fetch(RPC_URL, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ method, params }),
    });
  } catch (error) {
    throw new BridgeError("unavailable", `the core did not answer ${method}: ${String(error)}`);
  }
  let envelope: Envelope;
  try {
    envelope = (await response.json()) as Envelope;
  } catch {
    throw new BridgeError("internal", `the core sent an unreadable answer to ${method}`);
  }
  if ("error" in envelope) throw new BridgeError(envelope.error.code, envelope.error.message);
  return envelope.result as ResultOf<M>;
}

// Like `call`, but answers `fallback` when the core fails (for reads that have a default).
export async function callOr<M extends Method>(
  fallback: ResultOf<M>,
  method: M,
  ...params: Params<M>
): Promise<ResultOf<M>> {
  try {
    return await call(method, ...params);
  } catch {
    return fallback;
  }
}

export interface CoreEvent {
  type: string;
  data: Json;
}

export function onCoreEvent(type: string, handler: (data: Json) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<CoreEvent>).detail;
    if (detail && detail.type === type) handler(detail.data);
  };
  window.addEventListener("ivra:event", listener);
  return () => window.removeEventListener("ivra:event", listener);
}
