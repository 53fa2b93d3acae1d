// The window's binding, played by a test in place of the service: each method answers with a
// value, with an Error (the call rejects with its message) or with a function of the call's
// arguments that gives either; a method without an answer answers null. Every call is recorded,
// as [method, arguments] and as the method's name alone.
export function fakeBinding(answers: Record<string, unknown>): { calls: [string, unknown[]][]; methods: string[] } {
  const calls: [string, unknown[]][] = [];
  const methods: string[] = [];
  window.cadrem = {
    call: async (method: string, args: string) => {
      const parsed = JSON.parse(args) as unknown[];
      calls.push([method, parsed]);
      methods.push(method);
      const a = answers[method];
      const value = typeof a === "function" ? (a as (...args: unknown[]) => unknown)(...parsed) : a;
      if (value instanceof Error) throw value.message;
      return JSON.stringify(value ?? null);
    },
  };
  return { calls, methods };
}
