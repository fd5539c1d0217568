// A fetch that answers from a list and records what it was asked.
export function fakeFetch(answers) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, ...init });
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return { status: a.status, json: async () => (a.body === undefined ? Promise.reject(new Error('no body')) : a.body) };
  };
  return { fetch, calls };
}
