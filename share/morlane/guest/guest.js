"use strict";
// The guest's side of guest viewing. The invite link's fragment names the relay room, the invite
// and its secret, and the invite's signing key. The page joins the relay with the secret, asks
// to view with keys of its own (its fingerprint is what the computer's owner compares), checks
// the grant the owner signed, derives the signalling key from it and then only receives video:
// it answers the computer's offer receive-only, sends nothing but its answer and candidates,
// sealed, and offers no input of any kind.
(() => {
  const LABEL = "Morlane/guest/1";
  const SIGNALLING_INFO = "Morlane/guest/1/signaling";
  const MAX_SEQUENCE = 9007199254740991;
  const MAX_PLAINTEXT = 131072;
  const GRANT_SPAN_MS = 600000;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8", { fatal: true });

  const stateText = document.getElementById("state");
  const fingerprintText = document.getElementById("fingerprint");
  const video = document.getElementById("video");

  let socket = null;
  let peer = null;
  let finished = false;
  let expiryTimer = null;

  function show(state) {
    if (!finished) stateText.textContent = state;
  }

  class Refusal extends Error {}
  const refuse = (why) => { throw new Refusal(why); };

  // Stops everything: the connection to the computer, the relay socket and the picture.
  function finish(state) {
    if (finished) return;
    stateText.textContent = state;
    finished = true;
    if (expiryTimer !== null) clearTimeout(expiryTimer);
    if (peer) peer.close();
    peer = null;
    if (socket) socket.close();
    video.srcObject = null;
  }
  const fail = (error) => finish("error: " + (error instanceof Refusal ? error.message : "unexpected failure"));

  // ---- Bytes and texts --------------------------------------------------------------------

  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
  const isToken = (text) => typeof text === "string" && /^[0-9a-f]{64}$/.test(text);

  function base64(bytes) {
    let binary = "";
    for (const b of new Uint8Array(bytes)) binary += String.fromCharCode(b);
    return btoa(binary);
  }
  // Standard base64 that encodes back to exactly the same text; null otherwise.
  function strictBase64(text) {
    if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
    let binary;
    try {
      binary = atob(text);
    } catch (e) {
      return null;
    }
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return base64(bytes) === text ? bytes : null;
  }
  // A public key text: canonical base64 of an uncompressed P-256 point.
  function keyBytes(text) {
    const bytes = strictBase64(text);
    return bytes !== null && bytes.length === 65 && bytes[0] === 0x04 ? bytes : null;
  }
  function isEpoch(text) {
    return typeof text === "string" && /^[1-9][0-9]*$/.test(text) && BigInt(text) <= 18446744073709551615n;
  }
  const random = () => hex(crypto.getRandomValues(new Uint8Array(32)));
  const sha256 = async (bytes) => new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));

  // The byte form every signature and every sealed message is computed over: the label, then
  // each field, each as a 4-byte big-endian length and its UTF-8 bytes.
  function canonical(fields) {
    const parts = [LABEL, ...fields].map((field) => encoder.encode(field));
    const out = new Uint8Array(parts.reduce((sum, part) => sum + 4 + part.length, 0));
    const view = new DataView(out.buffer);
    let at = 0;
    for (const part of parts) {
      view.setUint32(at, part.length);
      out.set(part, at + 4);
      at += 4 + part.length;
    }
    return out;
  }

  // ---- The invite link ---------------------------------------------------------------------

  function readInvite() {
    const fragment = location.hash.slice(1);
    // The secret should not stay in the address bar or the history.
    history.replaceState(null, "", location.pathname);
    if (!/^[A-Za-z0-9_-]+$/.test(fragment)) refuse("this link is incomplete");
    let text = fragment.replace(/-/g, "+").replace(/_/g, "/");
    text += "=".repeat((4 - (text.length % 4)) % 4);
    let invite;
    try {
      invite = JSON.parse(decoder.decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0))));
    } catch (e) {
      refuse("this link is damaged");
    }
    if (invite === null || typeof invite !== "object" || invite.version !== 1 || !isToken(invite.room) ||
        !isToken(invite.grantID) || !isToken(invite.secret) || keyBytes(invite.publicKey) === null ||
        !Number.isSafeInteger(invite.expiresAt)) {
      refuse("this link is damaged");
    }
    if (Date.now() >= invite.expiresAt) refuse("this link has expired");
    return invite;
  }

  // ---- Keys and the grant --------------------------------------------------------------------

  async function makeKeys() {
    const signing = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
    const agreement = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
    const signingPublic = new Uint8Array(await crypto.subtle.exportKey("raw", signing.publicKey));
    const agreementPublic = new Uint8Array(await crypto.subtle.exportKey("raw", agreement.publicKey));
    return {
      signing: signing.privateKey,
      agreement: agreement.privateKey,
      publicKey: base64(signingPublic),
      agreementKey: base64(agreementPublic),
      fingerprint: hex(await sha256(signingPublic)),
    };
  }

  const signedFields = (grant) => [
    "grant", grant.origin, grant.hostID, grant.grantID, grant.ownerSessionID, grant.scopeEpoch, grant.geometryEpoch,
    grant.scopeKind, grant.mode, grant.requestID, grant.recipientPublicKey, grant.recipientAgreementKey,
    grant.hostAgreementKey, grant.recipientNonce, grant.hostNonce, String(grant.issuedAt), String(grant.expiresAt),
    grant.ticketHash,
  ];

  // The grant must be the invite key's signature over a grant for exactly this request: our
  // keys, our nonce, this page's origin, view mode, at most ten minutes.
  async function checkGrant(frame, invite, request, keys) {
    const grant = frame.grant;
    if (grant === null || typeof grant !== "object") refuse("the approval carries no grant");
    const texts = ["hostID", "grantID", "ownerSessionID", "scopeEpoch", "geometryEpoch", "scopeKind", "requestID",
      "recipientPublicKey", "recipientAgreementKey", "hostAgreementKey", "recipientNonce", "hostNonce", "origin",
      "ticketHash", "mode"];
    if (grant.version !== 1 || texts.some((name) => typeof grant[name] !== "string") ||
        !Number.isSafeInteger(grant.issuedAt) || !Number.isSafeInteger(grant.expiresAt)) {
      refuse("the grant is malformed");
    }
    if (grant.mode !== "view" || !["display", "application", "window"].includes(grant.scopeKind) ||
        !isToken(grant.hostID) || !isToken(grant.ownerSessionID) || !isToken(grant.hostNonce) ||
        !isToken(grant.ticketHash) || !isEpoch(grant.scopeEpoch) || !isEpoch(grant.geometryEpoch) ||
        keyBytes(grant.hostAgreementKey) === null) {
      refuse("the grant is malformed");
    }
    if (grant.grantID !== invite.grantID || grant.origin !== location.origin || grant.requestID !== request.requestID ||
        grant.recipientPublicKey !== keys.publicKey || grant.recipientAgreementKey !== keys.agreementKey ||
        grant.recipientNonce !== request.nonce || frame.requestID !== request.requestID) {
      refuse("the grant is for someone else");
    }
    // Only the end is checked against this browser's clock: its start may differ by the skew
    // between the two clocks.
    if (grant.issuedAt <= 0 || grant.expiresAt - grant.issuedAt > GRANT_SPAN_MS || grant.expiresAt <= grant.issuedAt ||
        Date.now() >= grant.expiresAt) {
      refuse("the grant has expired");
    }
    const signature = strictBase64(frame.signature);
    if (signature === null || signature.length !== 64) refuse("the grant is not signed");
    const inviteKey = await crypto.subtle.importKey("raw", keyBytes(invite.publicKey),
      { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
    const canonicalGrant = canonical(signedFields(grant));
    if (!await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, inviteKey, signature, canonicalGrant)) {
      refuse("the grant's signature is not the invite's");
    }
    if (!isToken(frame.ticket) || hex(await sha256(encoder.encode(frame.ticket))) !== grant.ticketHash) {
      refuse("the grant's ticket does not match");
    }
    // The signalling key: ECDH with the computer's key for this grant, then HKDF salted with the
    // digest of the signed grant (whose hex form is the signalling session id).
    const salt = await sha256(canonicalGrant);
    const hostKey = await crypto.subtle.importKey("raw", keyBytes(grant.hostAgreementKey),
      { name: "ECDH", namedCurve: "P-256" }, false, []);
    const shared = await crypto.subtle.deriveBits({ name: "ECDH", public: hostKey }, keys.agreement, 256);
    const material = await crypto.subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    const key = await crypto.subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt, info: encoder.encode(SIGNALLING_INFO) }, material,
      { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    return { grant, key, sessionID: hex(salt), ticket: frame.ticket };
  }

  // ---- Sealed signalling -------------------------------------------------------------------

  function nonce(direction, sequence) {
    const bytes = new Uint8Array(12);
    bytes[3] = direction === "host" ? 0x01 : 0x02;
    new DataView(bytes.buffer).setBigUint64(4, BigInt(sequence));
    return bytes;
  }
  const additionalData = (session, direction, sequence) =>
    canonical(["signal", session.grant.grantID, session.sessionID, direction, String(sequence)]);

  async function seal(session, sequence, signal) {
    const plaintext = encoder.encode(JSON.stringify(signal));
    if (plaintext.length > MAX_PLAINTEXT) refuse("a message is too large");
    const sealed = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv: nonce("guest", sequence), additionalData: additionalData(session, "guest", sequence) },
      session.key, plaintext);
    return { direction: "guest", sequence: String(sequence), payload: base64(sealed) };
  }

  async function open(session, envelope) {
    if (envelope === null || typeof envelope !== "object" || envelope.direction !== "host" ||
        typeof envelope.sequence !== "string" || !/^[1-9][0-9]*$/.test(envelope.sequence)) {
      refuse("a message from the computer is malformed");
    }
    const sequence = Number(envelope.sequence);
    if (!Number.isSafeInteger(sequence) || sequence > MAX_SEQUENCE || sequence <= session.received) {
      refuse("a message from the computer came out of order");
    }
    const payload = strictBase64(envelope.payload);
    if (payload === null || payload.length < 16 || payload.length > MAX_PLAINTEXT + 16) {
      refuse("a message from the computer is malformed");
    }
    let plaintext;
    try {
      plaintext = await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: nonce("host", sequence), additionalData: additionalData(session, "host", sequence) },
        session.key, payload);
    } catch (e) {
      refuse("a message from the computer does not open");
    }
    session.received = sequence;
    try {
      return JSON.parse(decoder.decode(plaintext));
    } catch (e) {
      refuse("a message from the computer is malformed");
    }
  }

  // ---- The relay -----------------------------------------------------------------------------

  function send(frame) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: "guest", version: 1, guest: frame }));
  }

  function iceServers(servers) {
    if (!Array.isArray(servers)) return [];
    // A TURN server is usable only with its credentials (the browser refuses it otherwise).
    return servers.filter((s) => s !== null && typeof s === "object" && Array.isArray(s.urls) &&
        s.urls.every((u) => typeof u === "string" && /^(stun|turn|turns):/.test(u)) &&
        (s.urls.every((u) => u.startsWith("stun:")) || typeof s.username === "string" && typeof s.credential === "string"))
      .map((s) => ({ urls: s.urls, username: s.username ?? undefined, credential: s.credential ?? undefined }));
  }

  // The one video the computer sends: an offer with a single video section and nothing else.
  function checkOffer(sdp) {
    if (typeof sdp !== "string" || sdp.split(/\r?\n/).filter((line) => line.startsWith("m=")).length !== 1 ||
        !/^m=video /m.test(sdp)) {
      refuse("the computer offered something other than video");
    }
  }

  async function main() {
    const invite = readInvite();
    const keys = await makeKeys();
    fingerprintText.textContent = keys.fingerprint;
    const request = { requestID: random(), nonce: random() };
    let session = null;
    let sent = 0;
    let sending = Promise.resolve();
    let earlyCandidates = [];
    let offered = false;

    // Seals and sends in call order, so the sequence numbers leave in order.
    const signal = (message) => {
      sending = sending.then(async () => {
        if (finished || session === null) return;
        if (sent >= MAX_SEQUENCE) refuse("too many messages");
        sent += 1;
        send({ operation: "signal", grantID: invite.grantID, sessionID: session.sessionID, envelope: await seal(session, sent, message) });
      }).catch(fail);
    };

    function startPeer(servers) {
      peer = new RTCPeerConnection({ iceServers: iceServers(servers) });
      peer.onicecandidate = (event) => {
        const c = event.candidate;
        if (c && c.candidate) signal({ kind: "candidate", candidate: c.candidate, mid: c.sdpMid ?? undefined, line: c.sdpMLineIndex ?? undefined });
      };
      peer.ontrack = (event) => {
        if (event.track.kind !== "video") return;
        video.srcObject = event.streams[0] || new MediaStream([event.track]);
      };
      peer.ondatachannel = () => fail(new Refusal("the computer opened a data channel"));
      peer.oniceconnectionstatechange = () => {
        if (!peer) return;
        const ice = peer.iceConnectionState;
        if (ice === "connected" || ice === "completed") show("viewing");
        else if (ice === "failed" || ice === "closed") finish("ended");
      };
    }

    async function fromComputer(message) {
      if (message === null || typeof message !== "object") refuse("a message from the computer is malformed");
      if (message.kind === "offer") {
        if (offered || !peer) refuse("the computer offered twice");
        offered = true;
        checkOffer(message.sdp);
        await peer.setRemoteDescription({ type: "offer", sdp: message.sdp });
        for (const transceiver of peer.getTransceivers()) transceiver.direction = "recvonly";
        const answer = await peer.createAnswer();
        await peer.setLocalDescription(answer);
        signal({ kind: "answer", sdp: peer.localDescription.sdp });
        for (const candidate of earlyCandidates) await peer.addIceCandidate(candidate);
        earlyCandidates = [];
      } else if (message.kind === "candidate") {
        if (typeof message.candidate !== "string") refuse("a message from the computer is malformed");
        const candidate = { candidate: message.candidate, sdpMid: message.mid ?? null, sdpMLineIndex: message.line ?? null };
        if (offered) await peer.addIceCandidate(candidate);
        else if (earlyCandidates.length < 64) earlyCandidates.push(candidate);
        else refuse("too many messages from the computer");
      } else {
        refuse("the computer sent an unexpected message");
      }
    }

    async function fromRelay(message) {
      if (message === null || typeof message !== "object") return;
      if (message.type === "registered") {
        send({ operation: "join", grantID: invite.grantID, ticket: invite.secret });
        return;
      }
      if (message.type === "error") refuse(message.code === "unauthorized" ? "this link was already used or has expired" : "the relay refused: " + message.code);
      if (message.type !== "guest" || message.guest === null || typeof message.guest !== "object") return;
      const frame = message.guest;
      if (frame.grantID !== undefined && frame.grantID !== invite.grantID) return;
      switch (frame.operation) {
        case "joined": {
          const signature = await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, keys.signing,
            canonical(["request", location.origin, invite.room, invite.grantID, keys.publicKey, keys.agreementKey, request.nonce]));
          send({ operation: "request", grantID: invite.grantID, requestID: request.requestID, publicKey: keys.publicKey,
            agreementKey: keys.agreementKey, nonce: request.nonce, signature: base64(signature) });
          return;
        }
        case "pending":
          show("pending");
          return;
        case "approve": {
          if (session !== null) refuse("the computer approved twice");
          session = await checkGrant(frame, invite, request, keys);
          session.received = 0;
          clearTimeout(expiryTimer);
          expiryTimer = setTimeout(() => finish("ended"), Math.max(0, session.grant.expiresAt - Date.now()));
          show("connecting");
          send({ operation: "ticket", grantID: invite.grantID, ticket: session.ticket });
          return;
        }
        case "ready":
          if (session === null || peer !== null) refuse("the relay is out of step");
          startPeer(frame.servers);
          return;
        case "signal":
          if (session === null || peer === null || frame.sessionID !== undefined && frame.sessionID !== session.sessionID) {
            refuse("a message from the computer is out of step");
          }
          await fromComputer(await open(session, frame.envelope));
          return;
        case "ended":
          finish("ended");
          return;
        default:
          return;
      }
    }

    expiryTimer = setTimeout(() => { if (session === null) finish("error: this link has expired"); },
      Math.max(0, invite.expiresAt - Date.now()));
    socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/signal`);
    let received = Promise.resolve();
    socket.onopen = () => socket.send(JSON.stringify({ type: "register", version: 1, role: "guest", room: invite.room }));
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      // One message at a time, in arrival order.
      received = received.then(() => finished ? undefined : fromRelay(message)).catch(fail);
    };
    socket.onclose = () => {
      received = received.then(() => finish("ended"));
    };
  }

  main().catch(fail);
})();
