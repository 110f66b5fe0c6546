server {
    listen 80;
    server_name a.test;
    root /var/www/a;
    index index.php index.html;
    
    # Preset: production
    client_max_body_size 10M;

    location ^~ /.well-known/acme-challenge/ {
        root /var/www/acme;
        default_type text/plain;
    }

    location / {
        try_files $uri $uri/ /index.php?$query_string;
    }

    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/php8.4-fpm.sock;
    }

    listen 443 ssl;
    ssl_certificate /etc/ssl/certs/a.test.crt;
    ssl_certificate_key /etc/ssl/private/a.test.key;
}