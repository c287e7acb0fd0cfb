// A page that draws every frame, as the companion page's sculpture does.
window.addEventListener("load", () => {
    const canvas = document.getElementById("c");
    const g = canvas.getContext("2d");
    const draw = (t) => {
        g.clearRect(0, 0, canvas.width, canvas.height);
        for (let i = 0; i < 400; ++i) {
            const a = t / 900 + i * 0.05;
            g.fillStyle = `hsla(${(i * 7 + t / 20) % 360}, 70%, 55%, 0.5)`;
            g.beginPath();
            g.arc(280 + Math.cos(a) * (40 + i * 0.6), 330 + Math.sin(a * 1.3) * (40 + i * 0.7), 6, 0, 2 * Math.PI);
            g.fill();
        }
        requestAnimationFrame(draw);
    };
    requestAnimationFrame(draw);
    window.webkit.messageHandlers.native.postMessage({action: "ready"});
});
