// Thread operations the chat screen uses beyond the shared list.
declare module "../operations" {
  interface Operations {
    // A fresh thread id; a new chat starts under it.
    "conversation.makeIvraThreadId": { params: [] | [topicKey: string]; result: string };
  }
}
export {};
