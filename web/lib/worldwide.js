// Worldwide links reach the PC through relays the connection service lends
// the signed-in account for the room; same-network links use none.

export const worldwideTexts = {
  signIn: 'Worldwide codes need an account. Sign in to your account on this device, then scan the code on the PC again.',
  signedOut: 'Your sign-in is no longer valid. Open a new sign-in link on this device, then scan the code on the PC again.',
  noGrant: 'Could not confirm your account with the connection service. Check your internet connection and try again.',
  unreachable: 'The PC allowed the connection, but this device could not reach it through the worldwide relays. Check your internet connection, then generate a new code on the PC.',
};

// How to connect through link with the account this browser keeps (null
// when signed out): {worldwide: false}, {worldwide: true, credential,
// savedID} to borrow relays first, or {error} with the sentence to show.
export function worldwidePlan(link, account) {
  if (!link.worldwide) return { worldwide: false };
  if (typeof account?.credential !== 'string' || account.credential === '') return { error: worldwideTexts.signIn };
  return { worldwide: true, credential: account.credential, savedID: link.savedID ?? '' };
}

// What createPeer adds for a lease ({iceServers} from worldwideLease), or
// nothing for a same-network connection. Only relayed candidates, so this
// device's own addresses stay out of the offer.
export function peerOptions(lease) {
  if (!lease) return {};
  return { iceServers: lease.iceServers, iceTransportPolicy: 'relay' };
}
