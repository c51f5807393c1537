// One peer-to-peer connection with one other client, for one negotiation. Each negotiation has
// its own session number, chosen by the publisher when it offers and carried by every answer
// and candidate that belongs to it, so late messages of a replaced connection are recognised
// and dropped instead of being applied to the new one.

// No STUN or TURN: on a LAN the host candidates meet directly.
const PEER_CONFIG = { iceServers: [] };

export class PeerSession {
  // send(type, fields) sends a signaling message to the remote client, adding the session.
  // onstate(connectionState) and ontrack(event) are optional.
  constructor({ remoteId, session, send, onstate, ontrack }) {
    this.remoteId = remoteId;
    this.session = session;
    this.sendToRemote = (type, fields) => send(type, { ...fields, session });
    this.pendingCandidates = [];
    this.closed = false;
    this.pc = new RTCPeerConnection(PEER_CONFIG);
    const tag = `peer ${remoteId} #${session}`;

    this.pc.onicecandidate = ({ candidate }) => {
      // The end-of-candidates marker carries nothing the other side needs.
      if (candidate && candidate.candidate) {
        console.debug(`${tag}: local candidate ${candidate.candidate}`);
        this.sendToRemote('ice-candidate', {
          candidate: candidate.candidate,
          sdpMid: candidate.sdpMid,
          sdpMLineIndex: candidate.sdpMLineIndex,
        });
      }
    };
    this.pc.oniceconnectionstatechange = () => {
      console.info(`${tag}: ice ${this.pc.iceConnectionState}`);
    };
    this.pc.onconnectionstatechange = () => {
      console.info(`${tag}: connection ${this.pc.connectionState}`);
      if (!this.closed) {
        onstate?.(this.pc.connectionState);
      }
    };
    if (ontrack) {
      this.pc.ontrack = ontrack;
    }
  }

  get state() {
    return this.closed ? 'closed' : this.pc.connectionState;
  }

  async offer() {
    await this.pc.setLocalDescription(await this.pc.createOffer());
    if (!this.closed) {
      this.sendToRemote('offer', { sdp: this.pc.localDescription.sdp });
    }
  }

  async acceptOffer(sdp) {
    await this.setRemote({ type: 'offer', sdp });
    await this.pc.setLocalDescription(await this.pc.createAnswer());
    if (!this.closed) {
      this.sendToRemote('answer', { sdp: this.pc.localDescription.sdp });
    }
  }

  async acceptAnswer(sdp) {
    await this.setRemote({ type: 'answer', sdp });
  }

  // Candidates can overtake the description they belong to (the other side sends them as soon
  // as it has them), so they wait until the remote description is in place.
  async addCandidate(message) {
    if (typeof message.candidate !== 'string') {
      return;
    }
    const init = {
      candidate: message.candidate,
      sdpMid: typeof message.sdpMid === 'string' ? message.sdpMid : null,
      sdpMLineIndex: Number.isInteger(message.sdpMLineIndex) ? message.sdpMLineIndex : null,
    };
    if (!this.pc.remoteDescription) {
      this.pendingCandidates.push(init);
      return;
    }
    await this.addOne(init);
  }

  async setRemote(description) {
    await this.pc.setRemoteDescription(description);
    const waiting = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const init of waiting) {
      await this.addOne(init);
    }
  }

  async addOne(init) {
    try {
      await this.pc.addIceCandidate(init);
    } catch (error) {
      // One bad candidate from the other side must not end the negotiation.
      console.warn(`peer ${this.remoteId} #${this.session}: candidate refused: ${error.message}`);
    }
  }

  close() {
    if (!this.closed) {
      this.closed = true;
      this.pc.close();
    }
  }
}
